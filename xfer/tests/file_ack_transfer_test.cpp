#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <thread>

#include "vx/core/crc32.hpp"
#include "vx/net/file_ack.hpp"
#include "xfer_fixture.hpp"

namespace vx::xfer {
namespace {

using testing::Bytes;
using testing::Faults;
using testing::Hop;
using testing::listing;
using testing::pattern_bytes;
using testing::read_file;
using testing::Recorder;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Permissions kFiles{.files = true, .view_only = false};

std::array<std::uint8_t, crypto_hash_sha256_BYTES> sha256(const Bytes& bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

bool said(const Recorder& log, std::string_view part) {
  return std::ranges::any_of(log.statuses,
                             [&](const std::string& s) { return s.find(part) != s.npos; });
}

// Two sides with a folder each for what they send and what they receive.
struct Pair {
  TempDir a_files, a_in, b_files, b_in;
  Hop hop{Role::host, kFiles, Role::viewer, kFiles, make_disk(a_in.path()), make_disk(b_in.path())};

  Pair() { hop.acknowledging(); }
};

TEST(FileTransferAcked, EveryFileArrivesThroughLossRepeatsAndReordering) {
  struct Case {
    double loss;
    std::size_t size;
  };
  const Case cases[] = {
      {0.0, 0},  {0.0, 1099},      {0.0, 1100 * 700 + 17},
      {0.05, 0}, {0.05, 1100 * 3}, {0.05, 1100 * 700 + 17},
      {0.30, 0}, {0.30, 2300},     {0.30, 1100 * 700 + 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "loss " << c.loss << " size " << c.size);
    Pair pair;
    const fs::path source = pair.a_files.path() / "data.bin";
    const Bytes content = pattern_bytes(c.size, static_cast<unsigned>(c.size));
    write_file(source, content);

    pair.hop.run(source, {.duplicate = true, .loss = c.loss, .shuffle = true, .tick = 1ms});

    const fs::path saved = pair.b_in.path() / "data.bin";
    EXPECT_EQ(listing(pair.b_in.path()), std::vector<std::string>{"data.bin"});
    EXPECT_EQ(sha256(read_file(saved)), sha256(content));
    EXPECT_EQ(pair.hop.sender_log.last_status(), "надіслано data.bin");
    EXPECT_EQ(pair.hop.receiver_log.last_status(), "збережено " + vx::utf8_from_path(saved));
    EXPECT_TRUE(said(pair.hop.receiver_log, "перевіряю data.bin"));
    if (c.loss >= 0.3 && c.size > 1100 * 100) {
      EXPECT_TRUE(said(pair.hop.sender_log, "повтор ")) << pair.hop.sender_log.statuses.back();
    }
    EXPECT_FALSE(pair.hop.receiver.incoming());
  }
}

// Random loss is not a full path: a lossy hop costs about the resends it needs,
// not a window stuck behind every hole until its resend comes back. Counted in
// the hop's steps, so the machine's speed does not enter.
TEST(FileTransferAcked, LossCostsLittleMoreThanItsResends) {
  struct Case {
    double loss;
    bool messy;   // every chunk twice, each step's messages shuffled
    double most;  // steps, against the loss-free run's; 0: only arriving counts
  };
  // Shuffled, the first chunks overtake their offer and are lost by design.
  const Case cases[] = {
      {0.01, false, 1.15}, {0.05, false, 1.3}, {0.05, true, 1.5}, {0.30, true, 0}};
  const std::size_t size = 16 * 1024 * 1024 + 5;
  const Bytes content = pattern_bytes(size, 9);
  const auto steps_at = [&](double loss, bool messy) {
    Pair pair;
    write_file(pair.a_files.path() / "data.bin", content);
    const int steps = pair.hop.run(
        pair.a_files.path() / "data.bin",
        {.duplicate = messy, .loss = loss, .shuffle = messy, .tick = 1ms, .latency = 2});
    EXPECT_EQ(pair.hop.sender_log.last_status(), "надіслано data.bin");
    EXPECT_EQ(sha256(read_file(pair.b_in.path() / "data.bin")), sha256(content));
    return steps;
  };
  const int clean = steps_at(0, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "loss " << c.loss << (c.messy ? ", messy" : ""));
    const int steps = steps_at(c.loss, c.messy);
    if (c.most > 0) {
      EXPECT_LE(steps, c.most * clean) << clean << " steps without loss";
    }
  }
}

TEST(FileTransferAcked, BothWaysAtOnceAndCancellingOneLeavesTheOther) {
  Pair pair;
  const Bytes there = pattern_bytes(1100 * 400, 1);
  const Bytes back = pattern_bytes(1100 * 300 + 5, 2);
  write_file(pair.a_files.path() / "there.bin", there);
  write_file(pair.b_files.path() / "back.bin", back);

  std::optional<std::uint32_t> a_id, b_id;
  pair.hop.run(pair.a_files.path() / "there.bin", {.loss = 0.05, .shuffle = true, .tick = 1ms},
               100000, pair.b_files.path() / "back.bin", [&](int step) {
                 if (step == 3) {
                   a_id = pair.hop.sender.outgoing()->id;
                   b_id = pair.hop.receiver.outgoing()->id;
                   pair.hop.sender.cancel_outgoing();
                 }
               });

  ASSERT_TRUE(a_id && b_id);
  EXPECT_NE(*a_id, *b_id);
  EXPECT_GE(*a_id, 0x80000000u);  // the host's half
  EXPECT_LT(*b_id, 0x80000000u);
  EXPECT_TRUE(listing(pair.b_in.path()).empty());
  EXPECT_EQ(listing(pair.a_in.path()), std::vector<std::string>{"back.bin"});
  EXPECT_EQ(sha256(read_file(pair.a_in.path() / "back.bin")), sha256(back));
  EXPECT_TRUE(said(pair.hop.sender_log, "передачу файлу скасовано"));
  EXPECT_TRUE(said(pair.hop.receiver_log, "передачу файлу скасовано"));
  EXPECT_EQ(pair.hop.receiver_log.last_status(), "надіслано back.bin");
}

// A sender alone, with the receiver's acknowledgements written by hand.
struct Sender {
  TempDir dir;
  Recorder log;
  FileTransfer transfer{Role::host, log.link(), make_disk(dir.path() / "in")};
  Clock::time_point t0 = Clock::now();
  std::uint32_t id = 0;

  explicit Sender(std::size_t chunks) {
    write_file(dir.path() / "big.bin", pattern_bytes(chunks * kChunkSize));
    transfer.peer_acknowledges(true);
    transfer.files_out(dir.path() / "big.bin", kFiles, t0);
    id = transfer.outgoing()->id;
  }
  // The chunk messages sent since the last call, by chunk number.
  std::vector<std::uint64_t> chunks() {
    std::vector<std::uint64_t> out;
    for (const auto& payload : log.sent) {
      auto message = net::parse_file_message(payload);
      if (const auto* chunk = message ? std::get_if<net::FileChunk>(&*message) : nullptr) {
        out.push_back(chunk->offset / kChunkSize);
      }
    }
    log.sent.clear();
    return out;
  }
  void ack(net::FileAck ack, Clock::time_point at) {
    ack.id = ack.id == 0 ? id : ack.id;
    auto built = net::build_file_ack(ack);
    ASSERT_TRUE(built);
    transfer.on_file_ack(*built, at);
  }
};

TEST(FileTransferAcked, WindowGrowsWithAcknowledgementsAndShrinksOnlyOnHeavyLossOrSilence) {
  Sender s(3000);
  EXPECT_EQ(s.chunks().size(), 64u);  // the first window

  // Each acknowledged chunk widens the window by one while it is young.
  s.ack({.below = 64, .window = kReceiveWindow}, s.t0 + 10ms);
  s.transfer.pump(s.t0 + 10ms);
  auto sent = s.chunks();
  ASSERT_EQ(sent.size(), 128u);
  EXPECT_EQ(sent.front(), 64u);

  // Chunk 64 is missing while the rest of its pass arrived; one pass's chunks may
  // come in any order, so it is not yet taken for lost. The window (255) is not
  // held shut by it: 254 new ones go.
  s.ack({.below = 64, .window = kReceiveWindow, .ranges = {{65, 192}}}, s.t0 + 20ms);
  s.transfer.pump(s.t0 + 20ms);
  sent = s.chunks();
  ASSERT_EQ(sent.size(), 254u);
  EXPECT_EQ(sent.front(), 192u);
  EXPECT_EQ(s.transfer.outgoing()->resends, 0u);

  // Chunks of a later pass arrived: 64 was lost, and goes again at once, without
  // waiting for a time-out and without the window shrinking (255 + 108).
  s.ack({.below = 64, .window = kReceiveWindow, .ranges = {{65, 300}}}, s.t0 + 30ms);
  s.transfer.pump(s.t0 + 30ms);
  sent = s.chunks();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), 64u);
  EXPECT_EQ(s.transfer.outgoing()->resends, 1u);
  // 146 still on their way and the resend: 216 new ones fill the window to 363.
  EXPECT_EQ(sent.size(), 1u + 216u);

  // The same report again, before the resend could have arrived, changes nothing.
  s.ack({.below = 64, .window = kReceiveWindow, .ranges = {{65, 300}}}, s.t0 + 31ms);
  s.transfer.pump(s.t0 + 31ms);
  EXPECT_TRUE(s.chunks().empty());

  // Two in three of the next pass lost is a full path, not a lossy one: the lost
  // chunks go again and the window halves, once.
  net::FileAck heavy{.below = 300, .window = kReceiveWindow};
  for (std::uint32_t start = 446; start < 662; start += 3) {
    heavy.ranges.push_back({start, start + 1});
  }
  heavy.ranges.resize(net::kMaxFileAckRanges);
  s.ack(heavy, s.t0 + 40ms);
  s.transfer.pump(s.t0 + 40ms);
  sent = s.chunks();
  const auto resent = s.transfer.outgoing()->resends;
  EXPECT_GT(resent, 100u);
  EXPECT_EQ(sent.size(), resent - 1);  // nothing new: the halved window is full
  s.ack(heavy, s.t0 + 41ms);
  s.transfer.pump(s.t0 + 41ms);
  EXPECT_TRUE(s.chunks().empty());

  // Silence: only the oldest is tried again, and the window halves again.
  s.transfer.pump(s.t0 + 3s);
  EXPECT_EQ(s.chunks(), std::vector<std::uint64_t>{300});
  s.transfer.pump(s.t0 + 3s + 10ms);
  EXPECT_TRUE(s.chunks().empty());

  // The receiver's own window caps the sender's: 10 chunks past its first missing
  // one, all never sent.
  s.ack({.below = 662, .window = 10}, s.t0 + 3s + 30ms);
  s.transfer.pump(s.t0 + 3s + 30ms);
  EXPECT_EQ(s.chunks(),
            (std::vector<std::uint64_t>{662, 663, 664, 665, 666, 667, 668, 669, 670, 671}));
}

TEST(FileTransferAcked, HostileAcknowledgementsCostBoundedWork) {
  Sender s(1000);
  ASSERT_EQ(s.chunks().size(), 64u);
  const auto later = s.t0 + 50ms;
  net::FileAck hostile{.below = 0,
                       .window = UINT32_MAX,
                       .ranges = {{5, 6}, {100000, 200000}, {UINT32_MAX - 1, UINT32_MAX}},
                       .resend = {}};
  for (std::uint32_t i = 0; i < 64; ++i) {
    hostile.resend.push_back(i == 63 ? 70000 : i);
  }
  for (int i = 0; i < 20000; ++i) {
    s.ack(hostile, later);
    s.ack({.saved = true, .below = UINT32_MAX, .window = 0}, later);  // saved before done
    s.ack({.id = s.id + 1, .below = 1000}, later);                    // someone else's
  }
  s.transfer.pump(later);
  const auto sent = s.chunks();
  // A saved flag before the done message ends nothing; the huge below acknowledged
  // only what was sent, and each missing chunk went again once.
  ASSERT_TRUE(s.transfer.outgoing());
  EXPECT_LE(sent.size(), 64u + 2 * static_cast<std::size_t>(kMaxWindow));
  for (std::uint64_t chunk : sent) {
    EXPECT_LT(chunk, 1000u);
  }
  EXPECT_LE(s.transfer.outgoing()->resends, 64u);
}

TEST(FileTransferAcked, BaseProtocolPeerNumberingFromOne) {
  // Our viewer sends a file of its own to a host that speaks no extension (so
  // neither side acknowledges) and receives the host's transfer number 1.
  TempDir dir;
  Recorder log;
  FileTransfer viewer(Role::viewer, log.link(), make_disk(dir.path()));
  write_file(dir.path() / "mine.bin", pattern_bytes(1100 * 500));
  const auto now = Clock::now();
  viewer.files_out(dir.path() / "mine.bin", kFiles, now);
  const std::uint32_t mine = viewer.outgoing()->id;
  EXPECT_GE(mine, 1u);
  EXPECT_LT(mine, 0x80000000u);
  // Today's stream exactly: the offer and 48 chunks a step, nothing waited for.
  EXPECT_EQ(log.sent.size(), 1u + kChunksPerStep);

  const Bytes theirs = pattern_bytes(2300, 5);
  for (const auto& message : testing::whole_file(1, "theirs.bin", theirs)) {
    viewer.on_file_message(message, kFiles, now);
  }
  EXPECT_EQ(read_file(dir.path() / "theirs.bin"), theirs);
  EXPECT_TRUE(log.acks.empty());

  // The host refuses its next offer of 1 again; our own transfer goes on.
  viewer.on_file_message(net::FileAbort{1}, kFiles, now);
  ASSERT_TRUE(viewer.outgoing());
  EXPECT_EQ(viewer.outgoing()->id, mine);
  log.sent.clear();
  for (int step = 0; step < 20 && viewer.outgoing(); ++step) {
    viewer.pump(now);
  }
  EXPECT_FALSE(viewer.outgoing());
  EXPECT_EQ(log.last_status(), "надіслано mine.bin");
  EXPECT_EQ(log.sent.back(),
            net::build_file_done(mine, vx::crc32(read_file(dir.path() / "mine.bin"))));
  EXPECT_TRUE(log.acks.empty());
}

TEST(FileTransferReceive, OffersFromOnePeerAreBoundedPerSecond) {
  TempDir dir;
  Recorder log;
  FileTransfer receiver(Role::host, log.link(), make_disk(dir.path()));
  const auto now = Clock::now();
  const auto offer_empty = [&](std::uint32_t id, Clock::time_point at) {
    receiver.on_file_message(net::FileOffer{id, 0, fmt::format("f{}.txt", id)}, kFiles, at);
    receiver.on_file_message(net::FileDone{id, 0}, kFiles, at);
  };
  for (std::uint32_t id = 1; id <= 40; ++id) {
    offer_empty(id, now);
  }
  EXPECT_EQ(listing(dir.path()).size(), static_cast<std::size_t>(kOffersPerSecond));
  EXPECT_EQ(log.sent.size(), 40u - kOffersPerSecond);  // one refusal each, no disk work
  offer_empty(41, now + 1s);
  EXPECT_TRUE(fs::exists(dir.path() / "f41.txt"));
}

TEST(FileTransferQueue, QueuedFilesGoOutOneAfterAnotherAndCancelAllEmptiesTheQueue) {
  for (bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "base protocol");
    Pair pair;
    pair.hop.sender.peer_acknowledges(acknowledged);
    pair.hop.receiver.peer_acknowledges(acknowledged);
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
      files.push_back(pair.a_files.path() / fmt::format("f{}.bin", i));
      write_file(files.back(), pattern_bytes(1100 * 100 + static_cast<std::size_t>(i), i));
    }
    // One that vanished before its turn fails alone.
    files.insert(files.begin() + 1, pair.a_files.path() / "gone.bin");
    pair.hop.sender.enqueue(files);
    EXPECT_EQ(pair.hop.sender.queued(),
              (std::vector<std::string>{"f0.bin", "gone.bin", "f1.bin", "f2.bin"}));
    pair.hop.run(std::nullopt, {.tick = 1ms});
    EXPECT_EQ(listing(pair.b_in.path()), (std::vector<std::string>{"f0.bin", "f1.bin", "f2.bin"}));
    EXPECT_TRUE(said(pair.hop.sender_log, "файл: " + testing::no_such_file_text()));

    // Cancelling everything ends the running one and drops the rest.
    pair.hop.sender.enqueue(files);
    pair.hop.sender.files_out(std::nullopt, kFiles, pair.hop.now_);
    ASSERT_TRUE(pair.hop.sender.outgoing());
    pair.hop.sender.cancel_all();
    EXPECT_FALSE(pair.hop.sender.outgoing());
    EXPECT_TRUE(pair.hop.sender.queued().empty());
    pair.hop.run(std::nullopt, {.tick = 1ms});
    EXPECT_EQ(listing(pair.b_in.path()), (std::vector<std::string>{"f0.bin", "f1.bin", "f2.bin"}));
  }
}

// The real disk behind a gate: the gated steps wait until the test opens it (or
// 10 s pass). By default creating a part file and finishing it wait; with
// `writes`, writing chunks into it.
class GatedDisk final : public Disk {
 public:
  GatedDisk(fs::path folder, std::atomic<bool>& open, bool writes = false)
      : real_(make_disk(folder)), open_(open), writes_(writes) {}
  Result<SourceInfo> inspect(const fs::path& path) override { return real_->inspect(path); }
  Result<std::unique_ptr<SourceFile>> open_source(const fs::path& path) override {
    return real_->open_source(path);
  }
  Result<std::unique_ptr<PartFile>> create_part(std::string_view name,
                                                std::uint64_t size) override {
    if (!writes_) {
      wait(open_);
    }
    auto part = real_->create_part(name, size);
    if (!part) {
      return part;
    }
    return std::make_unique<Part>(std::move(*part), open_, writes_);
  }

 private:
  static void wait(const std::atomic<bool>& open) {
    const auto until = Clock::now() + 10s;
    while (!open.load() && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  struct Part final : PartFile {
    Part(std::unique_ptr<PartFile> real, std::atomic<bool>& open, bool writes)
        : real(std::move(real)), open(open), writes(writes) {}
    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
      if (writes) {
        wait(open);
      }
      return real->write_at(offset, bytes);
    }
    Result<std::uint32_t> finish() override {
      if (!writes) {
        wait(open);
      }
      return real->finish();
    }
    Result<fs::path> commit() override { return real->commit(); }
    std::unique_ptr<PartFile> real;
    std::atomic<bool>& open;
    bool writes;
  };
  std::unique_ptr<Disk> real_;
  std::atomic<bool>& open_;
  bool writes_;
};

// Chunk writes run on the disk stage's worker, in batches: whatever the hop does
// to the order, the file on the disk is the one sent; and while the disk stalls,
// the receiver's window closes, so the sender waits instead of its data being
// dropped or piling up in memory.
TEST(FileTransferDiskStage, ChunkWritesOffTheLoopKeepOrderAndHoldTheSenderWhileTheDiskStalls) {
  struct Case {
    const char* label;
    Faults faults;
    int stalled_steps;  // the disk takes no write until this step
  };
  const Case cases[] = {
      {"disk keeps up, reordered, repeated, lossy",
       {.duplicate = true, .loss = 0.05, .shuffle = true, .tick = 1ms},
       0},
      {"disk stalls", {.tick = 1ms}, 3000},
      {"disk stalls on a lossy path", {.loss = 0.05, .shuffle = true, .tick = 1ms}, 3000},
  };
  const std::size_t size = 10 * 1024 * 1024 + 321;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir out, in;
    std::atomic<bool> open{c.stalled_steps == 0};
    Hop hop(Role::viewer, kFiles, Role::host, kFiles, make_disk(out.path()),
            std::make_unique<GatedDisk>(in.path(), open, true), make_threaded_disk_stage());
    hop.acknowledging();
    const Bytes content = pattern_bytes(size, 5);
    write_file(out.path() / "big.bin", content);

    std::uint32_t narrowest = kReceiveWindow;
    std::uint64_t sent_while_stalled = 0;
    std::uint64_t resends_while_stalled = 0;
    hop.run(out.path() / "big.bin", c.faults, 100000, std::nullopt, [&](int step) {
      // The disk worker runs on the real clock: the hop's clock must not outrun it,
      // or a slow platform's disk looks like a silent receiver.
      std::this_thread::sleep_for(c.faults.tick);
      for (const auto& payload : hop.receiver_log.acks) {
        if (auto ack = net::parse_file_ack(payload); ack && !ack->saved) {
          narrowest = std::min(narrowest, ack->window);
        }
      }
      if (step == c.stalled_steps && c.stalled_steps > 0) {
        ASSERT_TRUE(hop.sender.outgoing());
        sent_while_stalled = hop.sender.outgoing()->done;
        resends_while_stalled = hop.sender.outgoing()->resends;
        open = true;
      }
    });

    EXPECT_EQ(hop.sender_log.last_status(), "надіслано big.bin");
    ASSERT_EQ(listing(in.path()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(sha256(read_file(in.path() / "big.bin")), sha256(content));
    if (c.stalled_steps > 0) {
      // What the memory takes, the batch on its way to it, and one pass of chunks.
      EXPECT_LE(sent_while_stalled, kWriteAhead + kWriteBatch + kPumpBudget);
      EXPECT_LT(sent_while_stalled, size);
      EXPECT_LT(narrowest, kReceiveWindow / 16);
      if (c.faults.loss == 0) {
        EXPECT_EQ(resends_while_stalled, 0u) << "nothing is dropped for want of room";
      }
    }
  }
}

TEST(FileTransferDiskStage, TheLoopNeverWaitsForTheDisk) {
  TempDir dir;
  Recorder log;
  std::atomic<bool> open{false};
  FileTransfer receiver(Role::viewer, log.link(), std::make_unique<GatedDisk>(dir.path(), open),
                        make_threaded_disk_stage());
  const auto now = Clock::now();
  // Whole files arrive while the disk cannot even create the first: the calls
  // return, the chunks wait in memory, and each file is done for the loop once its
  // done message came. Past kDiskBacklog files waiting for the disk, offers are
  // refused.
  std::vector<Bytes> contents;
  for (std::uint32_t id = 4; id < 4 + kDiskBacklog + 2; ++id) {
    contents.push_back(pattern_bytes(2300 + id, id));
    for (const auto& message :
         testing::whole_file(id, fmt::format("r{}.bin", id), contents.back())) {
      receiver.on_file_message(message, kFiles, now);
    }
    receiver.supervise(kFiles, now);
  }
  EXPECT_TRUE(listing(dir.path()).empty());
  EXPECT_EQ(log.sent, (std::vector<Bytes>{net::build_file_abort(4 + kDiskBacklog),
                                          net::build_file_abort(5 + kDiskBacklog)}));

  open = true;
  std::vector<std::string> saved;
  for (std::uint32_t id = 4; id < 4 + kDiskBacklog; ++id) {
    saved.push_back(fmt::format("r{}.bin", id));
  }
  const auto until = Clock::now() + 10s;
  while (listing(dir.path()) != saved && Clock::now() < until) {
    receiver.supervise(kFiles, now);
    std::this_thread::sleep_for(1ms);
  }
  receiver.supervise(kFiles, now);
  EXPECT_TRUE(log.last_status().starts_with("збережено")) << log.last_status();
  EXPECT_TRUE(said(log, "перевіряю r4.bin"));
  ASSERT_EQ(listing(dir.path()), saved);
  for (std::uint32_t id = 4; id < 4 + kDiskBacklog; ++id) {
    EXPECT_EQ(read_file(dir.path() / fmt::format("r{}.bin", id)), contents[id - 4]);
  }
}

TEST(FileTransferDiskStage, DroppedWhileTheDiskWorksLeavesNoPart) {
  TempDir dir;
  Recorder log;
  std::atomic<bool> open{false};
  {
    FileTransfer receiver(Role::viewer, log.link(), std::make_unique<GatedDisk>(dir.path(), open),
                          make_threaded_disk_stage());
    receiver.on_file_message(net::FileOffer{4, 5000, "r.bin"}, kFiles, Clock::now());
    std::this_thread::sleep_for(20ms);  // the worker is inside create_part
    open = true;
  }
  EXPECT_TRUE(listing(dir.path()).empty());
}

// A transfer that a lost session cut continues from the receiver's kept ".part"
// when the same file comes again from the same device; any other file of that
// name, or another device, starts afresh and leaves no stale part behind.
TEST(FileTransferResume, ACutTransferContinuesOnlyForTheSameFileFromTheSameDevice) {
  struct Case {
    const char* label;
    bool same_content;
    const char* second_device;
    bool resumed;
  };
  const Case cases[] = {
      {"same file, same device", true, "pc-a", true},
      {"another file of the same name and size", false, "pc-a", false},
      {"same file from another device", true, "pc-b", false},
  };
  const std::size_t size = 1100 * 900 + 37;
  const std::size_t chunks = (size + kChunkSize - 1) / kChunkSize;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Pair pair;
    const fs::path source = pair.a_files.path() / "data.bin";
    write_file(source, pattern_bytes(size, 3));

    // The first session ends halfway: the receiver keeps what it holds.
    pair.hop.sender.set_own_device("pc-a");
    bool cut = false;
    pair.hop.run(source, {.tick = 1ms}, 100000, std::nullopt, [&](int) {
      const auto in = pair.hop.receiver.incoming();
      if (!cut && in && in->done >= size / 2) {
        cut = true;
        pair.hop.sender.reset();
        pair.hop.receiver.reset();
      }
    });
    ASSERT_TRUE(cut);
    EXPECT_EQ(listing(pair.b_in.path()),
              (std::vector<std::string>{"data.bin.part", "data.bin.part.resume"}));

    // The next session offers the file again.
    const Bytes content = pattern_bytes(size, c.same_content ? 3 : 4);
    write_file(source, content);
    pair.hop.sender.set_own_device(c.second_device);
    std::size_t sent = 0;
    pair.hop.run(source, {.tick = 1ms}, 100000, std::nullopt, [&](int) {
      sent += std::ranges::count_if(pair.hop.sender_log.sent,
                                    [](const Bytes& p) { return !p.empty() && p[0] == 2; });
    });
    EXPECT_EQ(pair.hop.sender_log.last_status(), "надіслано data.bin");
    ASSERT_EQ(listing(pair.b_in.path()), std::vector<std::string>{"data.bin"});
    EXPECT_EQ(sha256(read_file(pair.b_in.path() / "data.bin")), sha256(content));
    if (c.resumed) {
      // The half held is skipped; a window's worth may go out before the
      // receiver's word that it holds it arrives.
      EXPECT_LT(sent, chunks / 2 + 2 * static_cast<std::size_t>(kInitialWindow));
    } else {
      EXPECT_GE(sent, chunks);
    }
  }
}

// A kept part lasts a day; one base-protocol peer never sees the extension, and
// a transfer from it that a lost session cuts leaves nothing, as ever.
TEST(FileTransferResume, AKeptPartLastsADayAndABaseProtocolPeerGetsThePlainOffer) {
  TempDir out, in;
  const fs::path source = out.path() / "data.bin";
  const std::size_t size = 1100 * 300;
  write_file(source, pattern_bytes(size, 8));
  {
    Hop hop(Role::viewer, kFiles, Role::host, kFiles, make_disk(out.path()), make_disk(in.path()));
    hop.sender.set_own_device("pc-a");  // and no Hello from either side
    hop.sender.files_out(source, kFiles, hop.now_);
    ASSERT_FALSE(hop.sender_log.sent.empty());
    const auto id = hop.sender.outgoing()->id;
    EXPECT_EQ(hop.sender_log.sent.front(), *net::build_file_offer(id, size, "data.bin"));
    hop.deliver(hop.sender_log, hop.receiver, kFiles, {});
    ASSERT_TRUE(hop.receiver.incoming());
    hop.receiver.reset();
    EXPECT_TRUE(listing(in.path()).empty());
  }

  // Kept by an acknowledging pair, then looked for a day later: removed.
  Pair pair;
  write_file(pair.a_files.path() / "data.bin", pattern_bytes(size, 8));
  pair.hop.sender.set_own_device("pc-a");
  pair.hop.sender.files_out(pair.a_files.path() / "data.bin", kFiles, pair.hop.now_);
  pair.hop.deliver(pair.hop.sender_log, pair.hop.receiver, kFiles, {});
  pair.hop.receiver.reset();
  ASSERT_EQ(listing(pair.b_in.path()),
            (std::vector<std::string>{"data.bin.part", "data.bin.part.resume"}));
  auto disk = make_disk(pair.b_in.path());
  ResumeRecord want{.name = "data.bin",
                    .size = size,
                    .digest = *disk->ends_digest(pair.a_files.path() / "data.bin"),
                    .device = "pc-a",
                    .kept_at = {},
                    .held = {}};
  auto later = disk->resume_part(want, std::chrono::system_clock::now() + kResumeFor + 1h);
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  EXPECT_TRUE(listing(pair.b_in.path()).empty());
}

}  // namespace
}  // namespace vx::xfer
