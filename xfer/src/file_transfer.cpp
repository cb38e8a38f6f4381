#include "vx/xfer/file_transfer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <type_traits>
#include <utility>

#include "vx/core/crc32.hpp"
#include "vx/core/path_text.hpp"
#include "vx/core/text.hpp"
#include "vx/net/file_ack.hpp"

namespace vx::xfer {

using namespace std::chrono_literals;

// The sending side of an acknowledged transfer: the chunks sent and not yet
// acknowledged, and the window that decides how many may be.
struct FileTransfer::Window {
  struct Slot {
    std::vector<std::uint8_t> payload;  // the chunk message; empty once acknowledged
    Clock::time_point sent_at;
    std::uint64_t serial = 0;  // of its latest sending
    bool resent = false;       // its acknowledgement says nothing of the round trip
    bool queued = false;       // waiting in the resend queue
    bool in_pipe = false;      // counted in in_flight: neither acknowledged nor given up
    bool early = false;        // sent before the receiver answered the offer
  };
  std::uint32_t chunk_count = 0;
  std::uint32_t base = 0;  // the first chunk not acknowledged
  std::uint32_t next = 0;  // the first chunk never sent
  std::deque<Slot> slots;  // chunks base .. next - 1
  // Chunks on their way: sent, and neither acknowledged nor found lost. A lost
  // chunk leaves the count, so a hole does not hold the window shut until its
  // resend comes back.
  std::uint32_t in_flight = 0;
  std::deque<std::uint32_t> resend_queue;
  // Every sending numbered in order, oldest first while not yet judged: a chunk
  // that the receiver has not acknowledged while it acknowledged a few sent after
  // it was lost on the way.
  std::uint64_t sendings = 0;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> judged_next;  // (serial, chunk)
  std::uint64_t acked_serial = 0;     // one past the latest sending acknowledged
  Clock::time_point acked_sent_at{};  // when that went out
  double cwnd = kInitialWindow;
  double ssthresh = kMaxWindow;
  // A loss or delay of a sending before this one was already answered by a shrink.
  std::uint64_t recovery_serial = 0;
  std::optional<Clock::duration> min_rtt;
  // The share of recent sendings lost, over about kLossMemory of them: a lossy
  // radio loses a few of every round without being full, a full queue far more.
  // Losses are found in bursts, a pass's worth at once, so a share over one
  // acknowledgement would see congestion in plain bad luck.
  double loss_share = 0;
  std::uint64_t peer_limit = kReceiveWindow;  // the receiver takes chunks below this
  // The receiver held every chunk below this before we sent it (a transfer taken
  // up again): read for the checksum, never sent.
  std::uint32_t skip_to = 0;
  bool heard = false;  // the receiver acknowledged the offer
  Clock::time_point offer_at;
  Clock::time_point progress_at;  // something new was acknowledged (or the start)
  std::optional<Clock::time_point> done_at;
  std::optional<Clock::duration> srtt;
  Clock::duration rto = 200ms;
  std::uint64_t resends = 0;
};

struct FileTransfer::Outgoing {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  std::uint32_t crc = 0;  // running, in the form vx::crc32 continues from
  bool offer_sent = false;
  std::unique_ptr<SourceFile> file;
  Clock::time_point started;
  std::unique_ptr<Window> window;    // only when the receiver acknowledges
  std::optional<EndsDigest> digest;  // offered, so that a cut transfer can continue
};

// A received file as the disk stage sees it: created, written and finished by the
// stage's worker only, in the order the work was handed over. The loop holds it
// only to hand it on; whoever drops it last deletes an unplaced ".part".
struct FileTransfer::Part {
  std::unique_ptr<PartFile> file;  // null until created, or when creating failed
  std::optional<Error> failed;     // the first failure of creating or writing
};

// Chunks taken and not yet handed to the disk stage, in arrival order: a run of
// chunks that follow one another in the file goes to the disk in one write.
struct FileTransfer::WriteBatch {
  struct Piece {
    std::uint64_t offset = 0;
    std::size_t length = 0;
  };
  std::vector<std::uint8_t> data;
  std::vector<Piece> pieces;
};

struct FileTransfer::Incoming {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint64_t chunk_count = 0;
  std::vector<std::uint64_t> chunk_map;  // bit i of word i / 64: chunk i arrived
  std::shared_ptr<Part> part;
  Clock::time_point started;
  Clock::time_point last_chunk;  // or the offer, before any chunk
  // Acknowledging the sender: every chunk before `below` is held, none from
  // `highest` on; what arrived since the last acknowledgement.
  bool acked = false;
  std::uint64_t below = 0;
  std::uint64_t highest = 0;
  std::uint32_t unacked = 0;
  // The chunks that arrived since the last acknowledgement, repeats too, newest
  // last: the acknowledgement covers the runs they sit in first.
  std::vector<std::uint64_t> lately;
  bool ack_due = false;
  // The window last told to the sender, and when: a window the disk narrowed is
  // told again while it stays narrow, so a lost widening cannot stall the sender.
  std::uint32_t told_window = kReceiveWindow;
  Clock::time_point told_at{};
  std::uint64_t serial = 0;
  // Chunk bytes in memory: in the batch, or handed over and not yet written.
  WriteBatch batch;
  std::size_t buffered = 0;
  std::uint64_t shown_percent = 101;  // the progress last put in the status line
  std::uint64_t reported = 0;         // and the bytes last reported
  // What the sender said of the file, kept with the ".part" when the session is
  // lost, so that the same file offered again continues.
  std::optional<ResumeRecord> resume;
};

namespace {

std::string file_error(std::string_view error) { return vx::fill("файл: {}", error); }

std::uint64_t percent(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 100 : done * 100 / total;
}

// A receiver's loop may be busy for a while (encoding a key frame on a slow
// machine): losses are found by later acknowledgements long before a time-out, so
// a time-out is kept for real silence.
constexpr Clock::duration kMinRto = 200ms;
constexpr Clock::duration kMaxRto = 2s;
// How far the receiver looks past its first missing chunk when it lists what it
// holds: the sender never runs further ahead.
constexpr std::uint64_t kAckScan = kReceiveWindow;
// An acknowledging receiver answers at once after this many new chunks, and
// otherwise once per pass.
constexpr std::uint32_t kAckEvery = 32;
// Arrivals remembered between two acknowledgements: repeats come in among the new
// chunks, and a chunk left out is acknowledged only by a range that happens to
// cover it, or its sender takes it for lost.
constexpr std::size_t kLatelyKept = 4 * kAckEvery;
// A narrowed window is told again this often while it stays narrow.
constexpr Clock::duration kNarrowWindowRepeat = 100ms;
// Narrow: the disk holds back half of what the memory takes.
constexpr std::uint32_t kNarrowWindow = kWriteAhead / kChunkSize / 2;
// The share of recent sendings that may be lost without the window shrinking.
constexpr double kLossTolerance = 0.2;
constexpr double kLossMemory = 256;
// Past its threshold the window grows by this share of itself a round trip: a
// link of 100 MB/s holds a thousand chunks in a round trip of 10 ms, and a window
// that shrank on a full queue would take a thousand round trips to come back at
// one chunk each.
constexpr double kWindowGrowth = 1.0 / 8;
// Sendings acknowledged after one that is missing before it counts as lost rather
// than overtaken.
constexpr std::uint64_t kReorder = 3;
// A round trip this much above the least seen means a queue on the path.
constexpr Clock::duration kQueueDelay = 25ms;
// Chunks a receiver already held, read past for the checksum in one pass (9 MB).
constexpr std::uint32_t kSkipPerPass = 8192;

// The host numbers its transfers in the upper half of the range, the viewer in
// the lower one (without 0).
std::uint32_t first_id_of(Role role) {
  std::random_device random;
  const std::uint32_t low = role == Role::host ? 0x80000000u : 1u;
  const std::uint32_t high = role == Role::host ? 0xFFFFFFFFu : 0x7FFFFFFFu;
  return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
}

std::uint32_t id_after(Role role, std::uint32_t id) {
  if (role == Role::host) {
    return id == 0xFFFFFFFFu ? 0x80000000u : id + 1;
  }
  return id >= 0x7FFFFFFFu ? 1u : id + 1;
}

std::string sending_text(const std::string& name, std::uint64_t done, std::uint64_t total,
                         std::uint64_t resends) {
  if (resends == 0) {
    return vx::fill("надсилаю {} ({}%)", name, percent(done, total));
  }
  return vx::fill("надсилаю {} ({}%, повтор {})", name, percent(done, total), resends);
}

// A final path component as the sender offers it. A Linux name is bytes, so "not
// valid Unicode" is the sanitizer's UTF-8 refusal; a Windows name is UTF-16, and
// one with an unpaired surrogate does not come back unchanged from its UTF-8 form.
Result<std::string> offered_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  const std::string raw = vx::utf8_from_path(name);
  if (raw.empty() || vx::path_from_utf8(raw) != name) {
    return fail("ім'я файлу");
  }
  auto safe = net::sanitize_file_name(raw);
  if (!safe) {
    return fail(safe.error().text == "file name utf8" ? "ім'я файлу" : safe.error().display());
  }
  return *safe;
}

}  // namespace

bool may_send(Role role, Permissions granted) {
  return granted.files && (role == Role::host || !granted.view_only);
}

bool may_receive(Role role, Permissions granted) {
  return granted.files && (role == Role::viewer || !granted.view_only);
}

double bytes_per_second(const TransferProgress& progress, Clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - progress.started;
  return elapsed.count() > 0 ? static_cast<double>(progress.done) / elapsed.count() : 0.0;
}

FileTransfer::FileTransfer(Role role, FileLink link, std::unique_ptr<Disk> disk,
                           std::unique_ptr<DiskStage> stage)
    : role_(role),
      link_(std::move(link)),
      disk_(std::move(disk)),
      next_id_(first_id_of(role)),
      stage_(stage ? std::move(stage) : make_inline_disk_stage()) {}

FileTransfer::~FileTransfer() {
  // The session's loop goes with its session: what arrived is kept as a reset
  // would keep it.
  if (in_ && keep_incoming()) {
    stage_->drain();
  }
}

std::size_t FileTransfer::files_out(std::optional<std::filesystem::path> request,
                                    Permissions granted, Clock::time_point now,
                                    std::size_t budget) {
  hold_to(granted);
  if (request && may_send(role_, granted)) {
    start_sending(*request, now);
  }
  while (!out_ && !queue_.empty() && may_send(role_, granted)) {
    auto next = std::move(queue_.front());
    queue_.pop_front();
    start_sending(next, now);
  }
  return pump(now, budget);
}

void FileTransfer::on_file_payload(std::span<const std::uint8_t> payload, Permissions granted,
                                   Clock::time_point now) {
  if (auto split = net::split_offer_resume(payload)) {
    auto message = net::parse_file_message(split->offer);
    const auto* offer = message ? std::get_if<net::FileOffer>(&*message) : nullptr;
    if (offer != nullptr) {
      hold_to(granted);
      on_offer(*offer, may_receive(role_, granted), now, &split->resume);
    }
    return;
  }
  if (auto message = net::parse_file_message(payload)) {
    on_file_message(*message, granted, now);
  }
}

void FileTransfer::on_file_message(const net::FileMessage& message, Permissions granted,
                                   Clock::time_point now) {
  hold_to(granted);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, net::FileOffer>) {
          on_offer(m, may_receive(role_, granted), now, nullptr);
        } else if constexpr (std::is_same_v<M, net::FileChunk>) {
          on_chunk(m, now);
        } else if constexpr (std::is_same_v<M, net::FileDone>) {
          on_done(m);
        } else {
          on_abort(m);
        }
      },
      message);
}

void FileTransfer::start_sending(const std::filesystem::path& path, Clock::time_point now) {
  auto outcome = [&]() -> Result<std::unique_ptr<Outgoing>> {
    if (out_) {
      return fail("вже надсилається файл");
    }
    auto info = disk_->inspect(path);
    if (!info) {
      return std::unexpected(info.error());
    }
    if (!info->regular) {
      return fail("це не файл");
    }
    if (info->size > kMaxFileSize) {
      return fail("файл більший за 512 МіБ");
    }
    auto name = offered_name(path);
    if (!name) {
      return std::unexpected(name.error());
    }
    auto file = disk_->open_source(path);
    if (!file) {
      return std::unexpected(file.error());
    }
    auto out = std::make_unique<Outgoing>();
    out->name = std::move(*name);
    out->size = info->size;
    out->file = std::move(*file);
    out->started = now;
    return out;
  }();
  if (!outcome) {
    status(file_error(outcome.error().message));
    return;
  }
  out_ = std::move(*outcome);
  last_sent_id_.reset();
  out_->id = take_id();
  if (acked_peer_) {
    out_->window = std::make_unique<Window>();
    out_->window->chunk_count =
        static_cast<std::uint32_t>((out_->size + kChunkSize - 1) / kChunkSize);
    out_->window->progress_at = now;
    if (!own_device_.empty() && out_->size > 0) {
      // Without a digest the offer is plain and a cut transfer starts afresh.
      if (auto digest = disk_->ends_digest(path)) {
        out_->digest = *digest;
      }
    }
  }
  status(vx::fill("надсилаю {} (0%)", out_->name));
  report(Direction::outgoing);
}

std::uint32_t FileTransfer::take_id() {
  std::uint32_t id = next_id_;
  // A base-protocol peer numbers from 1 in any half; its running transfer keeps
  // its id to itself.
  if (in_ && in_->id == id) {
    id = id_after(role_, id);
  }
  next_id_ = id_after(role_, id);
  return id;
}

std::size_t FileTransfer::pump(Clock::time_point now, std::size_t budget) {
  stage_->poll();
  keep_receiving(now);
  flush_ack();
  if (!out_) {
    return 0;
  }
  if (out_->window) {
    const std::size_t cap =
        budget == std::numeric_limits<std::size_t>::max() ? kPumpBudget : kPacedPumpBudget;
    return next_datagrams(std::min(budget, cap), now);
  }
  pump_plain();
  return 0;
}

bool FileTransfer::send_offer() {
  auto offer = net::build_file_offer(out_->id, out_->size, out_->name);
  if (!offer) {
    fail_outgoing(offer.error().display());
    return false;
  }
  if (out_->digest) {
    if (auto extended = net::build_offer_resume(*offer, {*out_->digest, own_device_})) {
      offer = std::move(*extended);
    }
  }
  send(*offer);
  out_->offer_sent = true;
  return true;
}

void FileTransfer::pump_plain() {
  if (!out_->offer_sent) {
    if (!send_offer()) {
      return;
    }
    if (out_->size == 0) {
      send(net::build_file_done(out_->id, 0));
      finish_outgoing();
      return;
    }
  }
  std::array<std::uint8_t, kChunkSize> buffer{};
  for (int i = 0; i < kChunksPerStep; ++i) {
    auto got = out_->file->read(buffer);
    if (!got) {
      fail_outgoing(got.error().message);
      return;
    }
    if (*got == 0) {
      send(net::build_file_done(out_->id, out_->crc));
      finish_outgoing();
      return;
    }
    const std::span bytes(buffer.data(), *got);
    out_->crc = vx::crc32(bytes, out_->crc);
    auto chunk = net::build_file_chunk(out_->id, out_->sent, bytes);
    if (!chunk) {
      fail_outgoing(chunk.error().display());
      return;
    }
    send(*chunk);
    out_->sent += *got;
  }
  status(vx::fill("надсилаю {} ({}%)", out_->name, percent(out_->sent, out_->size)));
  report(Direction::outgoing);
}

std::size_t FileTransfer::next_datagrams(std::size_t max_bytes, Clock::time_point now) {
  if (!out_) {
    return 0;
  }
  if (!out_->window) {
    // A base-protocol peer gets the plain stream, whatever the budget.
    pump_plain();
    return 0;
  }
  return pump_window(max_bytes, now);
}

namespace {

void shrink_to(FileTransfer::Window& w, double factor, bool timed_out) {
  w.loss_share = 0;
  // Losses alone never take it below where it started: a small window on a very
  // lossy path waits for time-outs, its few acknowledgements lost as well. Each
  // silence halves it, down to its least.
  w.ssthresh = std::max(w.cwnd * factor, timed_out ? kMinWindow : kInitialWindow);
  w.cwnd = w.ssthresh;
  w.recovery_serial = w.sendings;
}

// A sending was lost. Random loss is not a full path: the window halves only when
// the recent share lost passes its tolerance, once for the sendings of one round
// trip; a silence halves it as well.
void on_lost(FileTransfer::Window& w, const FileTransfer::Window::Slot& slot, bool timed_out) {
  if (slot.early && !timed_out) {
    return;  // it may only have overtaken the offer
  }
  const std::uint64_t serial = slot.serial;
  w.loss_share += (1 - w.loss_share) / kLossMemory;
  const bool congested = w.loss_share > kLossTolerance;
  if (timed_out || (congested && serial >= w.recovery_serial)) {
    shrink_to(w, 0.5, timed_out);
  }
}

// The chunk's latest sending is no longer on its way: it goes again.
void give_up(FileTransfer::Window& w, std::uint32_t chunk, bool timed_out) {
  auto& slot = w.slots[chunk - w.base];
  if (slot.in_pipe) {
    slot.in_pipe = false;
    --w.in_flight;
  }
  slot.queued = true;
  w.resend_queue.push_back(chunk);
  on_lost(w, slot, timed_out);
}

// Whether the receiver acknowledged sendings made after this one: kReorder or
// more, and from a later pass, since one pass's chunks may arrive in any order.
bool overtaken(const FileTransfer::Window& w, const FileTransfer::Window::Slot& slot) {
  return slot.serial + kReorder < w.acked_serial && slot.sent_at < w.acked_sent_at;
}

// Sendings the receiver left out while it acknowledged later ones are lost, not
// late: each goes again at once, a round trip after its last sending at the
// earliest, since the acknowledgement that shows it missing came from a later one.
void judge_sendings(FileTransfer::Window& w) {
  while (!w.judged_next.empty()) {
    const auto [serial, chunk] = w.judged_next.front();
    if (chunk >= w.base) {
      const auto& slot = w.slots[chunk - w.base];
      if (!slot.payload.empty() && slot.serial == serial && !slot.queued) {
        if (!overtaken(w, slot)) {
          return;  // neither this one nor any sent after it, yet
        }
        give_up(w, chunk, false);
      }
    }
    w.judged_next.pop_front();
  }
}

// Neither resent sooner than a round trip after its last sending, nor queued twice.
bool may_resend(const FileTransfer::Window& w, const FileTransfer::Window::Slot& slot,
                Clock::time_point now) {
  const Clock::duration gap = std::max<Clock::duration>(w.srtt.value_or(w.rto), 2ms);
  return !slot.payload.empty() && !slot.queued && now - slot.sent_at >= gap;
}

// Chunks that went a time-out without an acknowledgement, oldest first, in a
// bounded look at the front where the oldest sit. While acknowledgements still
// come, each such chunk is lost and goes again; when they stopped altogether only
// the oldest is tried, with a doubled time-out, until the receiver answers.
void queue_timed_out(FileTransfer::Window& w, Clock::time_point now) {
  const bool stalled = now - w.progress_at >= w.rto;
  // Once everything went out, no later sending can show the last ones missing:
  // they are given up a little after a round trip, not a whole time-out; a
  // needless resend of the last few chunks costs little.
  const Clock::duration wait = w.next == w.chunk_count && w.srtt && !stalled
                                   ? *w.srtt + std::max<Clock::duration>(*w.srtt / 8, 1ms)
                                   : w.rto;
  bool shrunk = false;
  const std::size_t look = std::min<std::size_t>(w.slots.size(), stalled ? 1 : 256);
  for (std::size_t i = 0; i < look; ++i) {
    auto& slot = w.slots[i];
    if (slot.payload.empty() || slot.queued || now - slot.sent_at < wait) {
      continue;
    }
    give_up(w, w.base + static_cast<std::uint32_t>(i), stalled);
    shrunk = true;
  }
  if (stalled && shrunk) {
    w.rto = std::min(w.rto * 2, kMaxRto);
  }
}

}  // namespace

std::size_t FileTransfer::pump_window(std::size_t max_bytes, Clock::time_point now) {
  Window& w = *out_->window;
  std::size_t used = 0;
  const auto put = [&](std::span<const std::uint8_t> payload) {
    send(payload);
    used += payload.size();
  };
  if (now - w.progress_at >= kOutgoingIdleTimeout) {
    fail_outgoing("час очікування вичерпано");
    return used;
  }
  if (!out_->offer_sent || (!w.heard && now - w.offer_at >= w.rto)) {
    // The chunks that follow an offer still on its way are lost, and resent.
    if (out_->offer_sent) {
      w.rto = std::min(w.rto * 2, kMaxRto);
    }
    if (!send_offer()) {
      return used;
    }
    w.offer_at = now;
    used += 15 + out_->name.size() + (out_->digest ? 35 + own_device_.size() : 0);
  }
  queue_timed_out(w, now);
  while (!w.resend_queue.empty() && used < max_bytes) {
    const std::uint32_t chunk = w.resend_queue.front();
    w.resend_queue.pop_front();
    if (chunk < w.base) {
      continue;
    }
    auto& slot = w.slots[chunk - w.base];
    slot.queued = false;
    if (slot.payload.empty()) {
      continue;
    }
    put(slot.payload);
    slot.sent_at = now;
    slot.resent = true;
    slot.serial = w.sendings++;
    slot.in_pipe = true;
    slot.early = !w.heard;
    ++w.in_flight;
    w.judged_next.emplace_back(slot.serial, chunk);
    ++w.resends;
  }
  std::array<std::uint8_t, kChunkSize> buffer{};
  // What the receiver already holds is read for the checksum only, a bounded
  // stretch a pass.
  for (std::uint32_t skipped = 0; w.next < w.skip_to && skipped < kSkipPerPass; ++skipped) {
    const std::uint64_t offset = std::uint64_t{w.next} * kChunkSize;
    const std::size_t length = std::min<std::uint64_t>(kChunkSize, out_->size - offset);
    auto got = out_->file->read(std::span(buffer.data(), length));
    if (!got || *got != length) {
      fail_outgoing(got ? "файл змінився" : got.error().message);
      return used;
    }
    out_->crc = vx::crc32(std::span(buffer.data(), length), out_->crc);
    w.slots.push_back({});
    ++w.next;
    out_->sent += length;
  }
  while (!w.slots.empty() && w.slots.front().payload.empty()) {
    w.slots.pop_front();
    ++w.base;
  }
  while (used < max_bytes && w.next >= w.skip_to && w.next < w.chunk_count &&
         w.in_flight < w.cwnd && w.next - w.base < kReceiveWindow && w.next < w.peer_limit) {
    const std::uint64_t offset = std::uint64_t{w.next} * kChunkSize;
    const std::size_t length = std::min<std::uint64_t>(kChunkSize, out_->size - offset);
    auto got = out_->file->read(std::span(buffer.data(), length));
    if (!got) {
      fail_outgoing(got.error().message);
      return used;
    }
    if (*got != length) {
      fail_outgoing("файл змінився");
      return used;
    }
    const std::span bytes(buffer.data(), length);
    out_->crc = vx::crc32(bytes, out_->crc);
    auto chunk = net::build_file_chunk(out_->id, offset, bytes);
    if (!chunk) {
      fail_outgoing(chunk.error().display());
      return used;
    }
    put(*chunk);
    w.judged_next.emplace_back(w.sendings, w.next);
    w.slots.push_back({.payload = std::move(*chunk),
                       .sent_at = now,
                       .serial = w.sendings++,
                       .in_pipe = true,
                       .early = !w.heard});
    ++w.in_flight;
    ++w.next;
    out_->sent += length;
  }
  if (w.base == w.chunk_count && w.heard && (!w.done_at || now - *w.done_at >= w.rto)) {
    // Everything is acknowledged: the done message, again until the file is saved.
    if (w.done_at) {
      w.rto = std::min(w.rto * 2, kMaxRto);
    } else {
      status(vx::fill("перевіряю {}", out_->name));
    }
    put(net::build_file_done(out_->id, out_->crc));
    w.done_at = now;
    return used;
  }
  if (!w.done_at) {
    status(sending_text(out_->name, out_->sent, out_->size, w.resends));
    report(Direction::outgoing);
  }
  return used;
}

void FileTransfer::on_file_ack(std::span<const std::uint8_t> payload, Clock::time_point now) {
  auto ack = net::parse_file_ack(payload);
  if (!ack || !out_ || !out_->window || ack->id != out_->id) {
    return;
  }
  Window& w = *out_->window;
  w.heard = true;
  std::uint32_t newly = 0;
  // The round trip of the latest sending this acknowledges: an older one may have
  // been acknowledged late, its first acknowledgement lost.
  std::optional<Clock::duration> sample;
  std::uint64_t sample_serial = 0;
  // Only chunks that were sent can be acknowledged; the rest of a range is noise.
  const auto take = [&](std::uint32_t start, std::uint32_t end) {
    for (std::uint32_t chunk = std::max(start, w.base); chunk < std::min(end, w.next); ++chunk) {
      auto& slot = w.slots[chunk - w.base];
      if (slot.payload.empty()) {
        continue;
      }
      if (!slot.resent && (!sample || slot.serial > sample_serial)) {
        sample = now - slot.sent_at;
        sample_serial = slot.serial;
      }
      if (slot.in_pipe) {
        --w.in_flight;
      }
      if (slot.serial + 1 > w.acked_serial) {
        w.acked_serial = slot.serial + 1;
        w.acked_sent_at = slot.sent_at;
      }
      slot.payload = {};
      slot.in_pipe = false;
      ++newly;
    }
  };
  take(0, ack->below);
  for (const auto& range : ack->ranges) {
    take(range.start, range.end);
  }
  while (!w.slots.empty() && w.slots.front().payload.empty()) {
    w.slots.pop_front();
    ++w.base;
  }
  if (ack->below > w.next && !w.done_at) {
    // The receiver took up a part kept from a cut session.
    w.skip_to = std::max(w.skip_to, std::min(ack->below, w.chunk_count));
  }
  // The receiver's latest word on how far ahead it takes chunks.
  w.peer_limit =
      std::uint64_t{std::min(ack->below, w.next)} + std::min(ack->window, kReceiveWindow);
  if (sample) {
    w.srtt = w.srtt ? (*w.srtt * 7 + *sample) / 8 : *sample;
    w.rto = std::clamp<Clock::duration>(*w.srtt * 2 + 20ms, kMinRto, kMaxRto);
    w.min_rtt = std::min(w.min_rtt.value_or(*sample), *sample);
    if (*w.srtt > *w.min_rtt + kQueueDelay && w.acked_serial > w.recovery_serial) {
      // A queue builds up on the path: the file yields before anything is lost,
      // once a round.
      shrink_to(w, 0.8, false);
    }
  }
  w.loss_share *= std::pow(1 - 1 / kLossMemory, newly);
  if (newly > 0) {
    w.progress_at = now;
    for (std::uint32_t i = 0; i < newly; ++i) {
      w.cwnd = std::min<double>(w.cwnd + (w.cwnd < w.ssthresh ? 1.0 : kWindowGrowth), kMaxWindow);
    }
  }
  for (std::uint32_t chunk : ack->resend) {
    // Only a report written after the last sending arrived says anything of it.
    if (chunk >= w.base && chunk < w.next && may_resend(w, w.slots[chunk - w.base], now) &&
        overtaken(w, w.slots[chunk - w.base])) {
      give_up(w, chunk, false);
    }
  }
  judge_sendings(w);
  if (w.done_at) {
    // The receiver is checking the file; a large one takes a while.
    w.progress_at = now;
  }
  if (ack->saved && w.done_at && w.base == w.chunk_count) {
    finish_outgoing();
  }
}

void FileTransfer::cancel_outgoing() {
  if (out_) {
    abort_outgoing();
    status("передачу файлу скасовано");
  }
}

void FileTransfer::cancel_all() {
  queue_.clear();
  cancel_outgoing();
}

void FileTransfer::enqueue(std::span<const std::filesystem::path> paths) {
  for (const auto& path : paths) {
    if (queue_.size() >= kMaxQueued) {
      status(file_error("забагато файлів у черзі"));
      return;
    }
    queue_.push_back(path);
  }
}

std::vector<std::string> FileTransfer::queued() const {
  std::vector<std::string> names;
  names.reserve(queue_.size());
  for (const auto& path : queue_) {
    names.push_back(vx::utf8_from_path(path.filename()));
  }
  return names;
}

bool FileTransfer::offer_allowed_now(Clock::time_point now) {
  if (now - offer_second_ >= 1s) {
    offer_second_ = now;
    offers_this_second_ = 0;
  }
  return offers_this_second_++ < kOffersPerSecond;
}

namespace {

// What the receiver lets its sender run ahead: the chunks it holds past its first
// gap, and as many new ones as its memory takes while the disk catches up.
std::uint32_t receive_window(std::uint64_t below, std::uint64_t highest, std::size_t buffered) {
  const std::uint64_t room = buffered >= kWriteAhead ? 0 : (kWriteAhead - buffered) / kChunkSize;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(highest - below + room, kReceiveWindow));
}

}  // namespace

void FileTransfer::send_ack(Incoming& in, bool saved) {
  net::FileAck ack{.saved = saved,
                   .id = in.id,
                   .below = static_cast<std::uint32_t>(in.below),
                   .window = receive_window(in.below, in.highest, in.buffered)};
  const auto held = [&](std::uint64_t chunk) {
    return (in.chunk_map[chunk / 64] >> (chunk % 64) & 1) != 0;
  };
  const std::uint64_t end = std::min(in.highest, in.below + kAckScan);
  // The held run a chunk sits in, or none.
  const auto run_around = [&](std::uint64_t chunk) -> std::optional<net::FileAckRange> {
    if (chunk < in.below || chunk >= end || !held(chunk)) {
      return std::nullopt;
    }
    std::uint64_t start = chunk;
    std::uint64_t stop = chunk + 1;
    while (start > in.below && held(start - 1)) {
      --start;
    }
    while (stop < end && held(stop)) {
      ++stop;
    }
    return net::FileAckRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(stop)};
  };
  const auto add = [&](const net::FileAckRange& range) {
    if (ack.ranges.size() < net::kMaxFileAckRanges &&
        std::ranges::find(ack.ranges, range) == ack.ranges.end()) {
      ack.ranges.push_back(range);
    }
  };
  // The sender keeps what it was told, so each acknowledgement covers first the
  // runs of what arrived since the last one (a resend filling a hole far from
  // the newest chunk included), then the runs nearest the newest chunk, which
  // stand in for an acknowledgement lost on the way.
  for (auto it = in.lately.rbegin(); it != in.lately.rend(); ++it) {
    const bool told = std::ranges::any_of(
        ack.ranges, [&](const net::FileAckRange& r) { return *it >= r.start && *it < r.end; });
    if (auto range = told ? std::nullopt : run_around(*it)) {
      add(*range);
    }
  }
  for (std::uint64_t chunk = end; chunk > in.below && ack.ranges.size() < net::kMaxFileAckRanges;) {
    if (auto range = run_around(chunk - 1)) {
      add(*range);
      chunk = range->start;
    } else {
      --chunk;
    }
  }
  std::ranges::sort(ack.ranges, {}, &net::FileAckRange::start);
  for (std::uint64_t chunk = in.below; chunk < end && ack.resend.size() < net::kMaxFileAckResend;
       ++chunk) {
    if (!held(chunk)) {
      ack.resend.push_back(static_cast<std::uint32_t>(chunk));
    }
  }
  in.told_window = ack.window;
  in.told_at = Clock::now();
  if (auto built = net::build_file_ack(ack); built && link_.send_ack) {
    link_.send_ack(*built);
  }
}

void FileTransfer::flush_ack() {
  if (in_ && !in_->acked && acked_peer_) {
    // The peer's Hello came after its offer: the sender waits for our word.
    in_->acked = true;
    in_->ack_due = true;
  }
  if (in_ && in_->acked && (in_->unacked > 0 || in_->ack_due)) {
    send_ack(*in_, false);
    in_->unacked = 0;
    in_->lately.clear();
    in_->ack_due = false;
  }
}

void FileTransfer::keep_receiving(Clock::time_point now) {
  if (!in_) {
    return;
  }
  hand_over_writes();
  if (!in_) {
    return;  // the disk failed
  }
  if (in_->acked && in_->told_window < kNarrowWindow && now - in_->told_at >= kNarrowWindowRepeat) {
    in_->ack_due = true;
  }
  if (in_->received != in_->reported) {
    in_->reported = in_->received;
    report(Direction::incoming);
  }
}

void FileTransfer::on_offer(const net::FileOffer& offer, bool allowed, Clock::time_point now,
                            const net::OfferResume* resume) {
  if (in_ && in_->id == offer.id) {
    // The same offer again (a duplicated datagram, or one repeated because our
    // acknowledgement was lost): an abort under this id would cancel the very
    // transfer that is running.
    in_->ack_due = in_->acked;
    return;
  }
  // The parser never lets a larger offer through; a caller that built one itself
  // gets the same answer as a refused one.
  // A disk that falls behind refuses offers rather than queueing work without end.
  if (!allowed || in_ || offer.size > kMaxFileSize || finishing_.size() >= kDiskBacklog ||
      stage_->pending() + 2 > kDiskQueue || !offer_allowed_now(now)) {
    send(net::build_file_abort(offer.id));
    return;
  }
  auto in = std::make_unique<Incoming>();
  in->id = offer.id;
  in->name = offer.name;
  in->size = offer.size;
  in->chunk_count = (offer.size + kChunkSize - 1) / kChunkSize;
  in->chunk_map.assign((in->chunk_count + 63) / 64, 0);
  in->started = now;
  in->last_chunk = now;
  in->acked = acked_peer_;
  in->serial = ++incoming_serial_;
  in->part = std::make_shared<Part>();
  if (resume != nullptr && offer.size > 0) {
    in->resume.emplace();
    in->resume->name = offer.name;
    in->resume->size = offer.size;
    in->resume->digest = resume->digest;
    in->resume->device = resume->device;
  }
  in_ = std::move(in);
  if (in_->acked) {
    // The sender learns at once that the offer landed.
    send_ack(*in_, false);
  }
  struct Made {
    std::optional<Error> failure;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
  };
  auto made = std::make_shared<Made>();
  // Chunks that come before the file exists are handed over behind its creation.
  if (!stage_->submit(
          [disk = disk_.get(), part = in_->part, made, name = offer.name, size = offer.size,
           want = in_->resume] {
            if (want) {
              auto kept = disk->resume_part(*want, std::chrono::system_clock::now());
              if (kept && *kept) {
                part->file = std::move((*kept)->file);
                made->held = std::move((*kept)->held);
                return;
              }
            }
            auto file = disk->create_part(name, size);
            if (file) {
              part->file = std::move(*file);
            } else {
              part->failed = file.error();
              made->failure = file.error();
            }
          },
          [this, made, serial = in_->serial] { on_created(serial, made->failure, made->held); })) {
    abort_incoming();
  }
}

void FileTransfer::on_created(std::uint64_t serial, const std::optional<Error>& failure,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& held) {
  if (!in_ || in_->serial != serial) {
    return;  // ended meanwhile; whoever drops the part last deletes it
  }
  if (failure) {
    send(net::build_file_abort(in_->id));
    end_incoming();
    status(file_error(failure->message));
    return;
  }
  Incoming& in = *in_;
  for (const auto& [start, end] : held) {
    for (std::uint64_t chunk = start; chunk < std::min(end, in.chunk_count); ++chunk) {
      std::uint64_t& word = in.chunk_map[chunk / 64];
      const std::uint64_t bit = std::uint64_t{1} << (chunk % 64);
      if ((word & bit) == 0) {
        word |= bit;
        in.received += std::min<std::uint64_t>(kChunkSize, in.size - chunk * kChunkSize);
        in.highest = std::max(in.highest, chunk + 1);
      }
    }
  }
  while (in.below < in.chunk_count && (in.chunk_map[in.below / 64] >> (in.below % 64) & 1) != 0) {
    ++in.below;
  }
  if (!held.empty()) {
    // The sender skips what the kept part holds.
    in.ack_due = in.acked;
  }
  status(vx::fill("отримую {} ({}%)", in_->name, percent(in_->received, in_->size)));
  report(Direction::incoming);
}

void FileTransfer::hand_over_writes() {
  Incoming& in = *in_;
  if (in.batch.pieces.empty() || stage_->pending() + kDiskBacklog >= kDiskQueue) {
    return;  // a full queue keeps the batch; the window narrows meanwhile
  }
  auto batch = std::make_shared<WriteBatch>(std::exchange(in.batch, {}));
  auto failed = std::make_shared<std::optional<Error>>();
  const std::size_t bytes = batch->data.size();
  stage_->submit([part = in.part, batch, failed] { *failed = write_batch(*part, *batch); },
                 [this, failed, bytes, serial = in.serial] {
                   if (!in_ || in_->serial != serial) {
                     return;
                   }
                   in_->buffered -= bytes;
                   if (*failed) {
                     send(net::build_file_abort(in_->id));
                     end_incoming();
                     status(file_error((*failed)->message));
                   }
                 });
}

std::optional<Error> FileTransfer::write_batch(Part& part, const WriteBatch& batch) {
  if (part.failed || !part.file) {
    return part.failed;  // told once, by whatever failed first
  }
  const auto& pieces = batch.pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size();) {
    // A run of chunks that follow one another in the file lies in one piece of
    // the batch's memory too.
    std::size_t length = pieces[i].length;
    std::size_t j = i + 1;
    while (j < pieces.size() && pieces[j].offset == pieces[i].offset + length) {
      length += pieces[j].length;
      ++j;
    }
    if (auto written =
            part.file->write_at(pieces[i].offset, std::span(batch.data).subspan(at, length));
        !written) {
      part.failed = written.error();
      return part.failed;
    }
    at += length;
    i = j;
  }
  return std::nullopt;
}

Result<void> FileTransfer::take_chunk(Incoming& in, const net::FileChunk& chunk) {
  if (in.size == 0) {
    return fail("зайвий фрагмент");
  }
  if (chunk.offset % kChunkSize != 0) {
    return fail("зсув фрагмента");
  }
  const std::uint64_t index = chunk.offset / kChunkSize;
  if (index >= in.chunk_count) {
    return fail("фрагмент поза файлом");
  }
  const std::uint64_t expected = std::min<std::uint64_t>(kChunkSize, in.size - chunk.offset);
  if (chunk.data.size() != expected) {
    return fail("розмір фрагмента");
  }
  std::uint64_t& word = in.chunk_map[index / 64];
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if ((word & bit) != 0) {
    // A repeat: the sender may not have heard that this chunk is here.
    in.ack_due = in.acked;
    if (in.acked && in.lately.size() < kLatelyKept) {
      in.lately.push_back(index);
    }
    return {};
  }
  if (in.buffered >= kMaxBuffered) {
    return {};  // the disk is far behind: lost, as if on the way, and sent again
  }
  in.batch.data.insert(in.batch.data.end(), chunk.data.begin(), chunk.data.end());
  in.batch.pieces.push_back({chunk.offset, chunk.data.size()});
  in.buffered += chunk.data.size();
  word |= bit;
  in.received += chunk.data.size();
  in.highest = std::max(in.highest, index + 1);
  while (in.below < in.chunk_count && (in.chunk_map[in.below / 64] >> (in.below % 64) & 1) != 0) {
    ++in.below;
  }
  ++in.unacked;
  if (in.acked && in.lately.size() < kLatelyKept) {
    in.lately.push_back(index);
  }
  return {};
}

void FileTransfer::on_chunk(const net::FileChunk& chunk, Clock::time_point now) {
  if (!in_ || in_->id != chunk.id) {
    return;
  }
  in_->last_chunk = now;
  if (auto taken = take_chunk(*in_, chunk); !taken) {
    send(net::build_file_abort(chunk.id));
    end_incoming();
    status(file_error(taken.error().message));
    return;
  }
  if (in_->batch.data.size() >= kWriteBatch) {
    hand_over_writes();
    if (!in_) {
      return;
    }
  }
  if (in_->acked && in_->unacked >= kAckEvery) {
    flush_ack();
  }
  if (const std::uint64_t shown = percent(in_->received, in_->size); shown != in_->shown_percent) {
    in_->shown_percent = shown;
    status(vx::fill("отримую {} ({}%)", in_->name, shown));
    report(Direction::incoming);
  }
}

void FileTransfer::finish_incoming(std::uint32_t checksum) {
  if (in_->received != in_->size) {
    // Dropping the transfer deletes the part file once the disk stage lets go of it.
    end_incoming();
    status(file_error("файл неповний"));
    return;
  }
  struct Finish {
    std::shared_ptr<Part> part;
    WriteBatch rest;
    Result<std::filesystem::path> placed = fail("файл не збережено");
  };
  auto job = std::make_shared<Finish>();
  job->part = in_->part;
  job->rest = std::exchange(in_->batch, {});
  const std::uint32_t id = in_->id;
  const bool acked = in_->acked;
  const auto chunks = static_cast<std::uint32_t>(in_->chunk_count);
  const std::string name = in_->name;
  // The transfer is over for the loop: a new offer may come while the disk works.
  end_incoming();
  finishing_.push_back(id);
  status(vx::fill("перевіряю {}", name));
  if (!stage_->submit(
          [job, checksum] {
            Part& part = *job->part;
            if (auto failed = write_batch(part, job->rest)) {
              job->placed = std::unexpected(*failed);
            } else if (!part.file) {
              job->placed = fail("файл не створено");
            } else if (auto crc = part.file->finish(); !crc) {
              job->placed = std::unexpected(crc.error());
            } else if (*crc != checksum) {
              job->placed = fail("контрольна сума не збіглась");
            } else {
              job->placed = part.file->commit();
            }
            part.file.reset();  // deletes the part file unless it was moved into place
            job->part.reset();
          },
          [this, job, id, acked, chunks, session = session_serial_] {
            on_finished(id, acked && session == session_serial_, chunks, job->placed);
          })) {
    // Work is handed over only while the queue has room for a finish.
    std::erase(finishing_, id);
    send(net::build_file_abort(id));
    status(file_error("файл не збережено"));
  }
}

void FileTransfer::on_finished(std::uint32_t id, bool answer, std::uint32_t chunks,
                               const Result<std::filesystem::path>& placed) {
  std::erase(finishing_, id);
  if (answer && placed) {
    if (auto built = net::build_file_ack({.saved = true, .id = id, .below = chunks});
        built && link_.send_ack) {
      link_.send_ack(*built);
    }
    last_saved_id_ = id;
  } else if (answer) {
    send(net::build_file_abort(id));
  }
  status(placed ? vx::fill("збережено {}", vx::utf8_from_path(*placed))
                : file_error(placed.error().message));
}

void FileTransfer::on_done(const net::FileDone& done) {
  if (!in_ || in_->id != done.id) {
    const bool saved = last_saved_id_ == done.id;
    if (acked_peer_ && (saved || std::ranges::find(finishing_, done.id) != finishing_.end())) {
      // Our word that the file is saved was lost, or the disk is still checking
      // it: the sender waits, and learns that we are still here.
      if (auto built = net::build_file_ack({.saved = saved, .id = done.id}); link_.send_ack) {
        link_.send_ack(*built);
      }
    }
    return;
  }
  if (in_->acked && in_->received != in_->size) {
    // Only a lost acknowledgement makes the sender think it is done: tell it again.
    in_->ack_due = true;
    return;
  }
  finish_incoming(done.checksum);
}

void FileTransfer::on_abort(const net::FileAbort& abort) {
  if (in_ && in_->id == abort.id) {
    end_incoming();
    status("передачу файлу скасовано");
  }
  if (out_ && out_->id == abort.id) {
    end_outgoing();
    status("передачу файлу відхилено");
  } else if (last_sent_id_ == abort.id) {
    // A small file goes out whole in one step, before the receiver's refusal can
    // arrive; "sent" would otherwise stand for a file that was never kept.
    status("передачу файлу відхилено");
  }
  if (last_sent_id_ == abort.id) {
    last_sent_id_.reset();
  }
}

void FileTransfer::supervise(Permissions granted, Clock::time_point now) {
  stage_->poll();
  hold_to(granted);
  if (in_ && now - in_->last_chunk >= kIncomingIdleTimeout) {
    abort_incoming();
    status(file_error("час очікування вичерпано"));
  }
  keep_receiving(now);
}

void FileTransfer::hold_to(Permissions granted) {
  const bool sending = out_ && !may_send(role_, granted);
  const bool receiving = in_ && !may_receive(role_, granted);
  if (sending) {
    abort_outgoing();
  }
  if (!may_send(role_, granted)) {
    queue_.clear();
  }
  if (receiving) {
    abort_incoming();
  }
  if (sending || receiving) {
    status(file_error("передачу файлів заборонено"));
  }
}

void FileTransfer::reset() {
  const bool running = out_ || in_;
  queue_.clear();
  if (out_) {
    end_outgoing();
  }
  if (in_) {
    (void)keep_incoming();
    end_incoming();
  }
  // A refusal that arrives from the next peer under this id is not about our file.
  last_sent_id_.reset();
  last_saved_id_.reset();
  ++session_serial_;
  if (running) {
    status(file_error("сесію завершено"));
  }
}

bool FileTransfer::keep_incoming() {
  Incoming& in = *in_;
  if (!in.resume || in.received == 0) {
    return false;  // dropping it deletes the part, as ever
  }
  ResumeRecord record = *in.resume;
  record.kept_at = std::chrono::system_clock::now();
  for (std::uint64_t chunk = 0; chunk < in.chunk_count;) {
    if ((in.chunk_map[chunk / 64] >> (chunk % 64) & 1) == 0) {
      ++chunk;
      continue;
    }
    const std::uint64_t start = chunk;
    while (chunk < in.chunk_count && (in.chunk_map[chunk / 64] >> (chunk % 64) & 1) != 0) {
      ++chunk;
    }
    record.held.emplace_back(start, chunk);
  }
  // Behind the writes still waiting, so the record claims only what is on the disk.
  return stage_->submit(
      [part = in.part, rest = std::make_shared<WriteBatch>(std::exchange(in.batch, {})),
       record = std::move(record)] {
        if (!write_batch(*part, *rest) && part->file) {
          (void)part->file->keep(record);
        }
        part->file.reset();
      },
      [] {});
}

void FileTransfer::abort_incoming() {
  send(net::build_file_abort(in_->id));
  end_incoming();
}

void FileTransfer::finish_outgoing() {
  last_sent_id_ = out_->id;
  const std::string name = out_->name;
  end_outgoing();
  status(vx::fill("надіслано {}", name));
}

void FileTransfer::fail_outgoing(const std::string& error) {
  abort_outgoing();
  status(file_error(error));
}

void FileTransfer::abort_outgoing() {
  send(net::build_file_abort(out_->id));
  end_outgoing();
}

void FileTransfer::end_outgoing() {
  out_.reset();
  report(Direction::outgoing);
}

void FileTransfer::end_incoming() {
  in_.reset();
  report(Direction::incoming);
}

std::optional<TransferProgress> FileTransfer::outgoing() const {
  if (!out_) {
    return std::nullopt;
  }
  return TransferProgress{out_->name,    out_->sent, out_->size,
                          out_->started, out_->id,   out_->window ? out_->window->resends : 0};
}

std::optional<TransferProgress> FileTransfer::incoming() const {
  if (!in_) {
    return std::nullopt;
  }
  return TransferProgress{in_->name, in_->received, in_->size, in_->started, in_->id, 0};
}

void FileTransfer::send(std::span<const std::uint8_t> payload) {
  if (link_.send) {
    link_.send(payload);
  }
}

void FileTransfer::status(std::string text) {
  if (link_.status) {
    link_.status(std::move(text));
  }
}

void FileTransfer::report(Direction direction) {
  if (link_.progress) {
    link_.progress(direction, direction == Direction::outgoing ? outgoing() : incoming());
  }
}

}  // namespace vx::xfer
