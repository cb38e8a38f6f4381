/*
 * Tests the file-transfer layer: who may send or receive, the chunked protocol from offer through
 * chunks to a checksummed done, and how transfers end on refusal, abort, timeout, withdrawn
 * permission, reset or destruction. Most tests drive a FileTransfer directly through a
 * testing::Recorder link, which keeps sent packets and status lines. The Sides, Receiving and
 * BothWays fixtures set up a sender and receiver pair, one incoming transfer, or one transfer in
 * each direction. Time is always passed in explicitly, so progress, rate and timeout checks are
 * deterministic.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "vx/core/crc32.hpp"
#include "xfer_fixture.hpp"

namespace vx::xfer {
namespace {

using testing::Bytes;
using testing::Faults;
using testing::Hop;
using testing::listing;
using testing::pattern_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both sets leave view_only off; kNone turns file transfer off altogether.
constexpr Permissions kFiles{.files = true, .view_only = false};
constexpr Permissions kNone{.files = false, .view_only = false};

// Two temporary folders joined by a Hop. The sender is always a host with kFiles, and its own disk
// points at a folder it never saves into. Only the receiver's role and permissions vary.
struct Sides {
  TempDir out;  // the sender's files
  TempDir in;   // the receiver's download folder
  Hop hop;

  explicit Sides(Permissions receiver_perms = kFiles, Role receiver_role = Role::viewer)
      : hop(Role::host, kFiles, receiver_role, receiver_perms, make_disk(out.path() / "unused"),
            make_disk(in.path())) {}
};

// view_only blocks receiving for a host but sending for a viewer, and files=false blocks both
// directions for either role.
TEST(FileTransferGates, RoleAndPermissions) {
  struct Case {
    Role role;
    Permissions granted;
    bool send;
    bool receive;
  };
  const Case cases[] = {
      {Role::host, {true, false}, true, true},
      {Role::host, {true, true}, true, false},  // a view-only viewer sends nothing to us
      {Role::host, {false, false}, false, false},
      {Role::viewer, {true, false}, true, true},
      {Role::viewer, {true, true}, false, true},  // view-only: may receive, never send
      {Role::viewer, {false, true}, false, false},
  };
  // The streamed role and view_only flag tell you which table row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(may_send(c.role, c.granted), c.send)
        << static_cast<int>(c.role) << c.granted.view_only;
    EXPECT_EQ(may_receive(c.role, c.granted), c.receive)
        << static_cast<int>(c.role) << c.granted.view_only;
  }
}

// The case sizes treat a chunk as 1100 bytes and a step as 48 chunks: 1099 is under one chunk,
// 1100 × 48 = 52800 is one full step, and 1100 × 130 + 17 needs three steps. Every case must end
// with the receiver's folder holding either the exact file or nothing.
TEST(FileTransferHop, ArrivesWholeOrFailsCleanly) {
  struct Case {
    const char* label;
    std::size_t size;
    Faults faults;
    Permissions receiver;
    bool saved;
    const char* sender_status;    // "{}" is the file name
    const char* receiver_status;  // "{}" is the saved path; empty: nothing said
  };
  // For "lost last chunk", 2300 bytes are sent as chunks at 0, 1100 and 2200, and the 100-byte
  // chunk at 2200 is dropped. The done still arrives, and the receiver reports the file as
  // incomplete instead of saving a short one.
  const Case cases[] = {
      {"empty", 0, {}, kFiles, true, "надіслано {}", "збережено {}"},
      {"one chunk short", 1099, {}, kFiles, true, "надіслано {}", "збережено {}"},
      {"whole chunks", 1100 * 5, {}, kFiles, true, "надіслано {}", "збережено {}"},
      {"exactly one step", 1100 * 48, {}, kFiles, true, "надіслано {}", "збережено {}"},
      {"several steps", 1100 * 130 + 17, {}, kFiles, true, "надіслано {}", "збережено {}"},
      {"repeated",
       1100 * 60 + 3,
       {.duplicate = true},
       kFiles,
       true,
       "надіслано {}",
       "збережено {}"},
      {"reordered",
       1100 * 100 + 5,
       {.reverse = true},
       kFiles,
       true,
       "надіслано {}",
       "збережено {}"},
      {"lost chunk",
       1100 * 10,
       {.drop_chunk_at = 1100 * 3},
       kFiles,
       false,
       "надіслано {}",
       "файл: файл неповний"},
      {"lost last chunk",
       2300,
       {.drop_chunk_at = 2200},
       kFiles,
       false,
       "надіслано {}",
       "файл: файл неповний"},
      {"no permission", 1100 * 200, {}, kNone, false, "передачу файлу відхилено", ""},
      // Sent whole within one step, before the refusal could arrive.
      {"no permission, small", 5000, {}, kNone, false, "передачу файлу відхилено", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets fresh folders, so no file from an earlier case can satisfy a later check.
    Sides sides(c.receiver);
    const fs::path source = sides.out.path() / "data.bin";
    const Bytes content = pattern_bytes(c.size);
    write_file(source, content);

    // The Hop drives both sides until they go quiet, applying the case's faults along the way.
    sides.hop.run(source, c.faults);

    const fs::path saved = sides.in.path() / "data.bin";
    EXPECT_EQ(sides.hop.sender_log.last_status(),
              fmt::format(fmt::runtime(c.sender_status), "data.bin"));
    EXPECT_EQ(sides.hop.receiver_log.last_status(),
              fmt::format(fmt::runtime(c.receiver_status), vx::utf8_from_path(saved)));
    // On success the folder must hold only the final name; a leftover ".part" file would fail the
    // listing check.
    if (c.saved) {
      EXPECT_EQ(listing(sides.in.path()), std::vector<std::string>{"data.bin"});
      EXPECT_EQ(read_file(saved), content);
    } else {
      EXPECT_TRUE(listing(sides.in.path()).empty())
          << ::testing::PrintToString(listing(sides.in.path()));
    }
    // Whatever the outcome, the receiver must have cleared its incoming state.
    EXPECT_FALSE(sides.hop.receiver.incoming());
  }
}

TEST(FileTransferHop, ViewOnlyHostRefusesButViewOnlyViewerAccepts) {
  for (Role receiver : {Role::host, Role::viewer}) {
    // view_only is on for both receivers. Only the viewer may still receive, so only its folder
    // gains a.txt.
    Sides sides({.files = true, .view_only = true}, receiver);
    const fs::path source = sides.out.path() / "a.txt";
    write_file(source, pattern_bytes(10));
    sides.hop.run(source);
    EXPECT_EQ(fs::exists(sides.in.path() / "a.txt"), receiver == Role::viewer);
  }
}

// Each case is checked before the offer leaves. The status names the problem and nothing is sent,
// except for largest, which is exactly at the limit.
TEST(FileTransferSend, RefusedBeforeAnythingIsSent) {
  TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const bool linked = testing::make_symlink(folder, dir.path() / "link");
  const fs::path largest = dir.path() / "largest.bin";
  const fs::path larger = dir.path() / "larger.bin";
  // The comma expression first creates an empty file through a temporary ofstream, then yields the
  // path for resize_file. The file is grown without writing data.
  fs::resize_file((std::ofstream(largest), largest), kMaxFileSize);  // sparse
  fs::resize_file((std::ofstream(larger), larger), kMaxFileSize + 1);

  struct Case {
    fs::path path;
    std::string status;
  };
  const Case cases[] = {
      {folder, "файл: це не файл"},
      {dir.path() / "link", "файл: це не файл"},
      {dir.path() / "missing", "файл: " + testing::no_such_file_text()},
      {larger, "файл: файл більший за 512 МіБ"},
      {largest, "надсилаю largest.bin (0%)"},
  };
  for (const auto& c : cases) {
    // The symlink case is skipped where the platform would not create a link.
    if (!linked && c.path == dir.path() / "link") {
      continue;
    }
    testing::Recorder log;
    // start_sending only sets up and reports; unlike files_out, it puts nothing on the link.
    FileTransfer transfer(Role::host, log.link(), make_disk(dir.path()));
    transfer.start_sending(c.path, Clock::now());
    EXPECT_EQ(log.last_status(), c.status) << c.path;
    EXPECT_TRUE(log.sent.empty()) << c.path;
  }
}

// A file of exactly kMaxFileSize is accepted. files_out sends the offer plus one step of chunks in
// the same call.
TEST(FileTransferSend, LargestFileIsOfferedWhole) {
  TempDir dir;
  const fs::path largest = dir.path() / "largest.bin";
  fs::resize_file((std::ofstream(largest), largest), kMaxFileSize);
  testing::Recorder log;
  FileTransfer transfer(Role::host, log.link(), make_disk(dir.path()));
  transfer.files_out(largest, kFiles, Clock::now());

  // One packet for the offer, then kChunksPerStep chunk packets.
  ASSERT_EQ(log.sent.size(), 1u + kChunksPerStep);
  auto offer = net::parse_file_message(log.sent[0]);
  ASSERT_TRUE(offer);
  EXPECT_EQ(std::get<net::FileOffer>(*offer).size, kMaxFileSize);
  EXPECT_EQ(log.last_status(), "надсилаю largest.bin (0%)");
  // After the first step, done equals one step. Against a file this size that is still under 1%,
  // hence "(0%)".
  EXPECT_EQ(transfer.outgoing()->done, kChunkSize * kChunksPerStep);
}

// The first file is 1100 × 100 bytes. files_out reports 0% at the offer and 48% after one step of
// 52800 bytes, so the refusal of the second request is the third status, at index 2.
TEST(FileTransferSend, SecondRequestWhileSendingIsRefused) {
  Sides sides;
  const fs::path first = sides.out.path() / "first.bin";
  const fs::path second = sides.out.path() / "second.bin";
  write_file(first, pattern_bytes(1100 * 100));
  write_file(second, pattern_bytes(10));
  const auto now = Clock::now();

  sides.hop.sender.files_out(first, kFiles, now);
  sides.hop.sender.files_out(second, kFiles, now);
  // No new transfer starts, and the running one keeps its id and progress.
  EXPECT_EQ(sides.hop.sender_log.statuses.at(2), "файл: вже надсилається файл");
  // The running one is not disturbed.
  sides.hop.run(std::nullopt);
  EXPECT_EQ(read_file(sides.in.path() / "first.bin"), read_file(first));
  EXPECT_FALSE(fs::exists(sides.in.path() / "second.bin"));
}

// Without permission the request is dropped silently: no packet, no status and no outgoing state.
TEST(FileTransferSend, RequestWithoutPermissionIsDiscarded) {
  Sides sides;
  const fs::path source = sides.out.path() / "x.bin";
  write_file(source, pattern_bytes(10));
  sides.hop.sender.files_out(source, kNone, Clock::now());
  EXPECT_TRUE(sides.hop.sender_log.sent.empty());
  EXPECT_TRUE(sides.hop.sender_log.statuses.empty());
  EXPECT_FALSE(sides.hop.sender.outgoing());
}

// 1100 × 96 + 1 = 105601 bytes takes two full steps and then one last byte. files_out gives
// statuses 0% and 49%, the pump at 1 s gives 99%, and the pump at 2 s gives the finish.
// Percentages are truncated: 52800 / 105601 is 49.99%.
TEST(FileTransferSend, ProgressAndRate) {
  Sides sides;
  const fs::path source = sides.out.path() / "p.bin";
  write_file(source, pattern_bytes(1100 * 96 + 1));
  std::vector<std::optional<TransferProgress>> seen;
  const auto start = Clock::now();
  testing::Recorder log;
  FileLink link = log.link();
  link.progress = [&](Direction d, const std::optional<TransferProgress>& p) {
    if (d == Direction::outgoing) {
      seen.push_back(p);
    }
  };
  FileTransfer transfer(Role::viewer, std::move(link), make_disk(sides.in.path()));
  transfer.files_out(source, kFiles, start);
  // Each pump sends at most one further step.
  transfer.pump(start + std::chrono::seconds(1));
  transfer.pump(start + std::chrono::seconds(2));

  EXPECT_EQ(log.statuses, (std::vector<std::string>{"надсилаю p.bin (0%)", "надсилаю p.bin (49%)",
                                                    "надсилаю p.bin (99%)", "надіслано p.bin"}));
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_TRUE(seen[2]);
  // The third progress report comes from the pump at 1 s, after two steps.
  EXPECT_EQ(seen[2]->done, 2u * 52800);
  EXPECT_EQ(seen[2]->total, 1100u * 96 + 1);
  // The rate divides done by the time since start: 105600 bytes over 2 s is 52800 bytes per
  // second.
  EXPECT_DOUBLE_EQ(bytes_per_second(*seen[2], start + std::chrono::seconds(2)), 52800.0);
  // The last report is nullopt, meaning the outgoing direction has finished.
  EXPECT_FALSE(seen[3]);
}

// A receiver with an incoming transfer of 2300 bytes (chunks at 0, 1100 and 2200).
struct Receiving {
  TempDir dir;
  testing::Recorder log;
  // transfer is declared after dir and log, so both already exist when its initializer uses them.
  // Reordering the fields would hand it an unconstructed log.
  FileTransfer transfer{Role::viewer, log.link(), make_disk(dir.path())};

  explicit Receiving(std::uint64_t size = 2300) {
    // The offer uses id 9, which every helper and test below relies on.
    transfer.on_file_message(net::FileOffer{9, size, "r.bin"}, kFiles, Clock::now());
  }
  void message(const net::FileMessage& m) { transfer.on_file_message(m, kFiles, Clock::now()); }
  // True if any packet sent so far equals an abort for id.
  bool aborted(std::uint32_t id) const {
    return std::ranges::any_of(log.sent,
                               [&](const Bytes& p) { return p == net::build_file_abort(id); });
  }
};

// The offer size is 0 or 2300 and chunks are 1100 bytes. Offset 1000 is not on a chunk boundary,
// and 3300 lies past the end. A non-last chunk must be a full 1100 bytes, and the last one must be
// exactly the remaining 100.
TEST(FileTransferReceive, BadChunkAbortsAndLeavesNothing) {
  struct Case {
    std::uint64_t size;
    std::uint64_t offset;
    std::size_t length;
    const char* error;
  };
  const Case cases[] = {
      {0, 0, 1, "зайвий фрагмент"},
      {2300, 1000, 100, "зсув фрагмента"},
      {2300, 3300, 1, "фрагмент поза файлом"},
      {2300, 1100, 1000, "розмір фрагмента"},
      {2300, 2200, 1100, "розмір фрагмента"},  // the last chunk carries only the remainder
  };
  // Any bad chunk aborts id 9 and deletes the ".part" file the offer created.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Receiving r(c.size);
    r.message(net::FileChunk{9, c.offset, Bytes(c.length, 1)});
    EXPECT_EQ(r.log.last_status(), fmt::format("файл: {}", c.error));
    EXPECT_TRUE(r.aborted(9));
    EXPECT_TRUE(listing(r.dir.path()).empty());
  }
}

TEST(FileTransferReceive, WrongChecksumDeletesThePart) {
  Receiving r;
  const Bytes content = pattern_bytes(2300);
  // The three slices are bytes 0–1099, 1100–2199 and 2200–2299; std::min cuts the last one at
  // 2300.
  for (std::uint64_t at : {0, 1100, 2200}) {
    r.message(net::FileChunk{
        9, at,
        Bytes(content.begin() + at, content.begin() + std::min<std::uint64_t>(at + 1100, 2300))});
  }
  EXPECT_EQ(r.log.last_status(), "отримую r.bin (100%)");
  // Flipping the low bit guarantees the sent checksum differs from the real one.
  r.message(net::FileDone{9, vx::crc32(content) ^ 1});
  EXPECT_EQ(r.log.last_status(), "файл: контрольна сума не збіглась");
  EXPECT_TRUE(listing(r.dir.path()).empty());
  // The receiver reports the failure and deletes its part file, but sends no abort in reply to the
  // done.
  EXPECT_FALSE(r.aborted(9));  // a failed done is not answered
}

// Only id 9 is active, so every message under id 8 is ignored and nothing is written.
TEST(FileTransferReceive, ForeignIdsAndSecondOffer) {
  Receiving r;
  EXPECT_EQ(listing(r.dir.path()), std::vector<std::string>{"r.bin.part"});
  // The offer already created the ".part" file, and these messages leave the transfer's done count
  // at 0.
  r.message(net::FileChunk{8, 0, Bytes(1100, 1)});
  r.message(net::FileDone{8, 0});
  r.message(net::FileAbort{8});
  EXPECT_EQ(r.transfer.incoming()->done, 0u);
  // A second offer is refused under its own id; a repeat of the running one is
  // not answered at all, or the answer would cancel the running transfer.
  r.message(net::FileOffer{10, 5, "other.bin"});
  r.message(net::FileOffer{9, 2300, "r.bin"});
  // Exactly one packet goes out, the abort for id 10; the repeated offer for id 9 gets no reply.
  EXPECT_EQ(r.log.sent, std::vector<Bytes>{net::build_file_abort(10)});
  EXPECT_EQ(r.log.last_status(), "отримую r.bin (0%)");
  EXPECT_EQ(listing(r.dir.path()), std::vector<std::string>{"r.bin.part"});
}

TEST(FileTransferAbort, EitherDirection) {
  // The sender gives up: the receiver drops its part file.
  Receiving r;
  // Writing one chunk first shows that the abort also deletes a partly written file.
  r.message(net::FileChunk{9, 0, Bytes(1100, 1)});
  r.message(net::FileAbort{9});
  EXPECT_EQ(r.log.last_status(), "передачу файлу скасовано");
  EXPECT_TRUE(listing(r.dir.path()).empty());

  // The receiver refuses: the sender stops sending.
  TempDir dir;
  // 220000 bytes is more than one step, so the transfer is still running when the abort arrives.
  write_file(dir.path() / "s.bin", pattern_bytes(1100 * 200));
  testing::Recorder log;
  FileTransfer sender(Role::host, log.link(), make_disk(dir.path()));
  sender.files_out(dir.path() / "s.bin", kFiles, Clock::now());
  // The abort names the sender's own outgoing id, which is read back from outgoing().
  sender.on_file_message(net::FileAbort{sender.outgoing()->id}, kFiles, Clock::now());
  EXPECT_EQ(log.last_status(), "передачу файлу відхилено");
  log.sent.clear();
  // Passing nullopt only continues a running transfer. None is left, so nothing goes out and no
  // state remains.
  sender.files_out(std::nullopt, kFiles, Clock::now());
  EXPECT_TRUE(log.sent.empty());
  EXPECT_FALSE(sender.outgoing());
}

// One side with a file going out (1100 × 200 bytes, one step sent) and one coming
// in (id 9, 5000 bytes, one chunk written), and the last progress of each direction.
struct BothWays {
  TempDir out;
  TempDir in;
  testing::Recorder log;
  std::optional<TransferProgress> sending;
  std::optional<TransferProgress> receiving;
  // Declared after log, sending and receiving, so the progress callback built in linked() can
  // refer to them safely while transfer is constructed.
  FileTransfer transfer;
  Clock::time_point now = Clock::now();

  // The constructor starts both directions, then clears log.sent so tests see only packets sent
  // afterwards.
  explicit BothWays(Role role) : transfer(role, linked(), make_disk(in.path())) {
    write_file(out.path() / "out.bin", pattern_bytes(1100 * 200));
    transfer.files_out(out.path() / "out.bin", kFiles, now);
    transfer.on_file_message(net::FileOffer{9, 5000, "in.bin"}, kFiles, now);
    transfer.on_file_message(net::FileChunk{9, 0, Bytes(1100, 1)}, kFiles, now);
    log.sent.clear();
  }
  FileLink linked() {
    FileLink link = log.link();
    // Records the latest progress per direction; a nullopt marks that direction as ended.
    link.progress = [this](Direction d, const std::optional<TransferProgress>& p) {
      (d == Direction::outgoing ? sending : receiving) = p;
    };
    return link;
  }
  std::vector<std::string> received() const { return listing(in.path()); }
};

// Same rules as the gates table: view_only ends a host's incoming transfer and a viewer's outgoing
// one, and files=false ends both.
TEST(FileTransferSupervise, WithdrawnPermissionEndsWhatItNoLongerAllows) {
  struct Case {
    Role role;
    Permissions now;
    bool sending;    // still going out afterwards
    bool receiving;  // still coming in afterwards
  };
  // No case has a viewer with full permission; the host row covers the case where nothing changes.
  const Case cases[] = {
      {Role::host, {.files = true, .view_only = false}, true, true},
      {Role::host, {.files = false, .view_only = false}, false, false},
      {Role::host, {.files = true, .view_only = true}, true, false},
      {Role::viewer, {.files = false, .view_only = false}, false, false},
      {Role::viewer, {.files = true, .view_only = true}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "role " << static_cast<int>(c.role) << " files "
                                      << c.now.files << " view_only " << c.now.view_only);
    BothWays side(c.role);
    ASSERT_TRUE(side.sending && side.receiving);
    const std::uint32_t sending_id = side.sending->id;
    const std::string before = side.log.last_status();
    // supervise compares the running transfers with the new permissions and ends any direction
    // that is no longer allowed.
    side.transfer.supervise(c.now, side.now);

    EXPECT_EQ(side.transfer.outgoing().has_value(), c.sending);
    EXPECT_EQ(side.sending.has_value(), c.sending);
    EXPECT_EQ(side.transfer.incoming().has_value(), c.receiving);
    EXPECT_EQ(side.receiving.has_value(), c.receiving);
    EXPECT_EQ(side.received(),
              c.receiving ? std::vector<std::string>{"in.bin.part"} : std::vector<std::string>{});
    // The peer hears of each direction that ended, so it stops streaming or drops
    // its own ".part" at once.
    std::vector<Bytes> aborts;
    if (!c.sending) {
      aborts.push_back(net::build_file_abort(sending_id));
    }
    if (!c.receiving) {
      aborts.push_back(net::build_file_abort(9));
    }
    // An outgoing abort is expected first, then the incoming one.
    EXPECT_EQ(side.log.sent, aborts);
    EXPECT_EQ(side.log.last_status(),
              c.sending && c.receiving ? before : std::string("файл: передачу файлів заборонено"));
  }
}

// The idle time is measured from the last chunk, not from the offer.
TEST(FileTransferSupervise, QuietIncomingTransferTimesOutAndTheSameIdStartsAfresh) {
  Receiving r(5000);
  const auto start = Clock::now();
  r.transfer.on_file_message(net::FileChunk{9, 0, Bytes(1100, 1)}, kFiles, start);
  // Each chunk restarts the wait.
  r.transfer.on_file_message(net::FileChunk{9, 1100, Bytes(1100, 2)}, kFiles, start + 15s);
  // One millisecond before the deadline the transfer stays, and nothing is sent.
  r.transfer.supervise(kFiles, start + 15s + kIncomingIdleTimeout - 1ms);
  ASSERT_TRUE(r.transfer.incoming());
  EXPECT_TRUE(r.log.sent.empty());

  // Exactly at the deadline it ends: a timeout status, an abort for id 9, and deletion of the part
  // file.
  r.transfer.supervise(kFiles, start + 15s + kIncomingIdleTimeout);
  EXPECT_FALSE(r.transfer.incoming());
  EXPECT_EQ(r.log.last_status(), "файл: час очікування вичерпано");
  EXPECT_EQ(r.log.sent, std::vector<Bytes>{net::build_file_abort(9)});
  EXPECT_TRUE(listing(r.dir.path()).empty());

  // A sender that starts over under the same id gets a new file, not the old one's
  // chunks and size.
  const Bytes content = pattern_bytes(2300, 3);
  const auto later = start + 60s;
  // A fresh offer under id 9 starts a new part file. No size or chunk from the timed-out transfer
  // carries over.
  r.transfer.on_file_message(net::FileOffer{9, content.size(), "r.bin"}, kFiles, later);
  EXPECT_EQ(listing(r.dir.path()), std::vector<std::string>{"r.bin.part"});
  for (std::uint64_t at : {0, 1100, 2200}) {
    r.transfer.on_file_message(
        net::FileChunk{9, at,
                       Bytes(content.begin() + at,
                             content.begin() + std::min<std::uint64_t>(at + 1100, content.size()))},
        kFiles, later);
  }
  r.transfer.on_file_message(net::FileDone{9, vx::crc32(content)}, kFiles, later);
  EXPECT_EQ(r.log.last_status(), "збережено " + vx::utf8_from_path(r.dir.path() / "r.bin"));
  EXPECT_EQ(read_file(r.dir.path() / "r.bin"), content);
  EXPECT_EQ(listing(r.dir.path()), std::vector<std::string>{"r.bin"});
}

// reset ends both directions, deletes the incoming part file and sends nothing.
TEST(FileTransferReset, EndsBothDirectionsWithoutAWordToThePeer) {
  BothWays side(Role::host);
  side.transfer.reset();
  EXPECT_FALSE(side.transfer.outgoing());
  EXPECT_FALSE(side.transfer.incoming());
  EXPECT_FALSE(side.sending);
  EXPECT_FALSE(side.receiving);
  EXPECT_TRUE(side.received().empty());
  // The path already speaks to the next peer, whose ids may be the same numbers.
  EXPECT_TRUE(side.log.sent.empty());
  // reset gives one status only when it actually ended something.
  EXPECT_EQ(side.log.last_status(), "файл: сесію завершено");

  // With nothing running, a reset leaves the last word (here: a file saved) alone.
  const Bytes content = pattern_bytes(10);
  side.transfer.on_file_message(net::FileOffer{9, content.size(), "next.bin"}, kFiles, side.now);
  side.transfer.on_file_message(net::FileChunk{9, 0, content}, kFiles, side.now);
  side.transfer.on_file_message(net::FileDone{9, vx::crc32(content)}, kFiles, side.now);
  ASSERT_EQ(side.received(), std::vector<std::string>{"next.bin"});
  const std::size_t said = side.log.statuses.size();
  side.transfer.reset();
  // Nothing was running, so the status count stays the same.
  EXPECT_EQ(side.log.statuses.size(), said);

  // A small file goes out whole in one step; the next peer's abort under the same
  // id is about a file of its own, not this one.
  write_file(side.out.path() / "small.bin", pattern_bytes(10));
  side.transfer.files_out(side.out.path() / "small.bin", kFiles, side.now);
  ASSERT_EQ(side.log.last_status(), "надіслано small.bin");
  side.transfer.reset();
  // After the reset, an abort naming id 2 changes nothing, and the last status still reports the
  // sent file.
  side.transfer.on_file_message(net::FileAbort{2}, kFiles, side.now);
  EXPECT_EQ(side.log.last_status(), "надіслано small.bin");
}

// The offer sizes the part file to the full 5000 bytes straight away.
TEST(FileTransferReceive, DroppingTheStateDeletesThePart) {
  TempDir dir;
  {
    testing::Recorder log;
    FileTransfer transfer(Role::host, log.link(), make_disk(dir.path()));
    transfer.on_file_message(net::FileOffer{1, 5000, "gone.bin"}, kFiles, Clock::now());
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"gone.bin.part"});
    EXPECT_EQ(fs::file_size(dir.path() / "gone.bin.part"), 5000u);
  }
  // Destroying the FileTransfer while the transfer is unfinished removes the part file.
  EXPECT_TRUE(listing(dir.path()).empty());
}

}  // namespace
}  // namespace vx::xfer
