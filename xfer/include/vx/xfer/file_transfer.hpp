#pragma once
// Sending one file to the other side of a session and receiving one from it, as a
// state machine: file messages and send requests in, file-message payloads, status
// texts and progress out. No sockets here; the disk sits behind Disk.
//
// The sender announces a file with an offer and streams it in 1100-byte chunks; the
// receiver writes them into a preallocated ".part" file, checks completeness and
// the CRC-32 carried by the done message, then moves the file into place. Either
// side may abort. Transfers belong to one session: the loop ends them when it
// serves another peer or the session stops allowing them.
//
// With a base-protocol peer (no FileAck in its Hello) the sender streams at most 48
// chunks per step with no retransmissions: a lost chunk fails the transfer at the
// end, and a lost done message (or a sender that vanished) is noticed by the
// receiver's idle time-out. With a peer that acknowledges, the receiver reports
// what it holds and misses in FileAck messages; the sender keeps the chunks not
// yet acknowledged, resends a chunk as soon as chunks sent after it are
// acknowledged while it is not (or it goes unanswered for a time-out), and grows
// its window with each acknowledged chunk. Random loss is not a full path: the
// window shrinks on heavy loss, a growing round trip or silence, and a hole never
// holds it shut, since the receiver keeps the chunks past it. The done message is
// repeated until the receiver says the file is saved.
//
// A transfer that a lost session cut (not an abort) leaves its ".part" with a
// record of what it holds when the sender offered the file's digest; the same
// file offered again by the same device within a day continues from there, the
// receiver acknowledging the held chunks so that the sender skips them.
//
// Each side numbers its transfers from a random start in its own half of the id
// range (the host's ids have the top bit set), so an abort never names a transfer
// of the other direction.
//
// Ownership and threading: one FileTransfer per session loop, created with the
// loop and driven by its thread only. It owns the open files; dropping it closes
// an outgoing file and deletes an unfinished ".part" (or keeps it, as reset does). The link's
// callbacks run on that thread, inside the calls below.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vx/net/file_ack.hpp"
#include "vx/net/file_message.hpp"
#include "vx/xfer/disk.hpp"
#include "vx/xfer/disk_stage.hpp"

namespace vx::xfer {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kMaxFileSize = 536870912;  // 512 MiB, inclusive
inline constexpr std::size_t kChunkSize = 1100;
inline constexpr int kChunksPerStep = 48;
inline constexpr std::size_t kVerifyBlock = 65536;
// An incoming transfer without a chunk for this long is given up: its done message
// was lost or its sender vanished. A running sender streams chunks at every step of
// its loop, so a live transfer never comes near it.
inline constexpr std::chrono::seconds kIncomingIdleTimeout{20};
// An acknowledged transfer whose receiver has acknowledged nothing new for this
// long is given up by its sender.
inline constexpr std::chrono::seconds kOutgoingIdleTimeout{20};
// The window of an acknowledged transfer, in chunks: where it starts, the least it
// shrinks to, and the most on their way at once (about 9 MB).
inline constexpr double kInitialWindow = 64;
inline constexpr double kMinWindow = 8;
inline constexpr std::uint32_t kMaxWindow = 8192;
// What an acknowledging receiver lets its sender run ahead of its first missing
// chunk, in chunks; the sender never runs further past its first unacknowledged one.
inline constexpr std::uint32_t kReceiveWindow = 16384;
// Received chunks go to the disk stage in batches of about this many bytes (and
// whatever a pass gathered, at its end). While this much waits for the disk the
// receiver's window closes to the gaps it still has to fill; past kMaxBuffered a
// chunk is dropped as if lost on the way.
inline constexpr std::size_t kWriteBatch = 256 * 1024;
inline constexpr std::size_t kWriteAhead = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxBuffered = 2 * kWriteAhead;
// The most payload bytes one pump step of an acknowledged transfer puts on the wire;
// more when a pacer gave the step a budget of its own (the host's pass waits for
// the screen, and the pacer already spreads bulk over what the path takes), while
// an unpaced burst much larger overfills the peer's socket during one of its passes.
inline constexpr std::size_t kPumpBudget = 512 * 1024;
inline constexpr std::size_t kPacedPumpBudget = 2048 * 1024;
// The most offers from one peer that reach the disk within a second: each costs a
// create, a sync, a read-back and a rename.
inline constexpr int kOffersPerSecond = 16;
inline constexpr std::size_t kMaxQueued = 100;

enum class Role { host, viewer };

// What the control plane granted the session.
struct Permissions {
  bool files = false;
  bool view_only = false;
};

// The host sends whenever files are allowed; a view-only viewer may receive but
// never send.
bool may_send(Role role, Permissions granted);
bool may_receive(Role role, Permissions granted);

enum class Direction { outgoing, incoming };

// A running transfer as the progress bar shows it.
struct TransferProgress {
  std::string name;
  std::uint64_t done = 0;  // bytes sent, or bytes written
  std::uint64_t total = 0;
  Clock::time_point started;
  std::uint32_t id = 0;
  std::uint64_t resends = 0;  // chunks sent again
};

// Average bytes per second from the start to now; 0 before any time has passed.
double bytes_per_second(const TransferProgress& progress, Clock::time_point now);

struct FileLink {
  // A built file-message payload, to be sealed as kind File and sent by the
  // session's route. A failed send is a lost datagram, nothing more.
  std::function<void(std::span<const std::uint8_t>)> send;
  // The one-line file status for the interface.
  std::function<void(std::string)> status;
  // Optional: a transfer started, moved on (a value) or ended (nothing).
  std::function<void(Direction, const std::optional<TransferProgress>&)> progress;
  // A built FileAck payload, to be sealed as kind FileAck; used only with a peer
  // that acknowledges.
  std::function<void(std::span<const std::uint8_t>)> send_ack;
};

class FileTransfer {
 public:
  // stage: where creating, syncing, checking and placing received files runs;
  // nothing runs it inline, at once (for tests).
  FileTransfer(Role role, FileLink link, std::unique_ptr<Disk> disk,
               std::unique_ptr<DiskStage> stage = nullptr);
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;
  ~FileTransfer();

  // The loop's "files out" step, run while a key is held and the route is ready:
  // a request taken from the file-to-send slot (nothing when it was empty) starts
  // a transfer when sending is allowed and is discarded otherwise; then one pump
  // step moves the outgoing transfer on, within `budget` bytes of payload when the
  // peer acknowledges. Returns the bytes sent.
  std::size_t files_out(std::optional<std::filesystem::path> request, Permissions granted,
                        Clock::time_point now, std::size_t budget = kPumpBudget);

  // A kind-File payload that opened. Payloads the parser refuses are dropped.
  void on_file_payload(std::span<const std::uint8_t> payload, Permissions granted,
                       Clock::time_point now);
  void on_file_message(const net::FileMessage& message, Permissions granted, Clock::time_point now);

  // A kind-FileAck payload that opened. Ignored unless the peer acknowledges.
  void on_file_ack(std::span<const std::uint8_t> payload, Clock::time_point now);

  // Whether the peer's Hello announced FileAck (and this side speaks it). A
  // transfer keeps the way it started with; a new one follows this.
  void peer_acknowledges(bool yes) { acked_peer_ = yes; }

  // This side's device id, as it calls itself: offered to a peer that
  // acknowledges, with a digest of each file, so that a transfer a lost session
  // cut continues from the receiver's kept ".part" when the same file is sent
  // again. Empty (the default): nothing is offered, and every transfer starts
  // afresh.
  void set_own_device(std::string device) { own_device_ = std::move(device); }

  // The two halves of files_out, for callers with their own gate.
  void start_sending(const std::filesystem::path& path, Clock::time_point now);
  // One step: the acknowledgement this side owes, then kPumpBudget of
  // next_datagrams (or 48 chunks to a base-protocol peer).
  std::size_t pump(Clock::time_point now, std::size_t budget = kPumpBudget);
  // Sends what the outgoing transfer may send now, resends first, up to about
  // max_bytes of payload, and returns the bytes sent. A pacer with a byte budget
  // calls this instead of pump; it never blocks.
  std::size_t next_datagrams(std::size_t max_bytes, Clock::time_point now);

  // The user cancels what this side sends; the peer is told. cancel_all empties
  // the queue as well.
  void cancel_outgoing();
  void cancel_all();

  // Files to send one after another once the running one ends, at most
  // kMaxQueued waiting; each is checked as it starts. files_out starts the next
  // whenever nothing goes out; a withdrawn permission or a new session empties the
  // queue.
  void enqueue(std::span<const std::filesystem::path> paths);
  std::vector<std::string> queued() const;

  // Run by the loop at every pass, whether or not its route is ready: a direction
  // the session no longer allows is aborted (the peer is told, the ".part"
  // removed), and an incoming transfer that has had no chunk for
  // kIncomingIdleTimeout is dropped and the peer told. files_out and the message
  // calls hold to the permissions as well, but only this looks at the time.
  void supervise(Permissions granted, Clock::time_point now);

  // The session these transfers belonged to is over: the loop serves another peer,
  // or none. Both directions end without a word to the peer, since the path's key
  // and the transfer ids now belong to someone else; the ".part" is removed and the
  // progress cleared. The status says so only when something was running.
  void reset();

  std::optional<TransferProgress> outgoing() const;
  std::optional<TransferProgress> incoming() const;

  // The sending state of an acknowledged transfer.
  struct Window;

 private:
  struct Outgoing;
  struct Incoming;
  struct Part;
  struct WriteBatch;

  void on_offer(const net::FileOffer& offer, bool allowed, Clock::time_point now,
                const net::OfferResume* resume);
  bool offer_allowed_now(Clock::time_point now);
  void on_chunk(const net::FileChunk& chunk, Clock::time_point now);
  void on_done(const net::FileDone& done);
  void pump_plain();
  bool send_offer();
  std::size_t pump_window(std::size_t max_bytes, Clock::time_point now);
  void flush_ack();
  void keep_receiving(Clock::time_point now);
  void send_ack(Incoming& in, bool saved);
  std::uint32_t take_id();
  void on_abort(const net::FileAbort& abort);
  Result<void> take_chunk(Incoming& in, const net::FileChunk& chunk);
  void hand_over_writes();
  // Runs on the disk stage's worker.
  static std::optional<Error> write_batch(Part& part, const WriteBatch& batch);
  void on_created(std::uint64_t serial, const std::optional<Error>& failure,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& held);
  bool keep_incoming();
  void finish_incoming(std::uint32_t checksum);
  void on_finished(std::uint32_t id, bool answer, std::uint32_t chunks,
                   const Result<std::filesystem::path>& placed);
  void finish_outgoing();
  void fail_outgoing(const std::string& error);
  void abort_outgoing();
  void end_outgoing();
  void end_incoming();
  void hold_to(Permissions granted);
  void abort_incoming();
  void send(std::span<const std::uint8_t> payload);
  void status(std::string text);
  void report(Direction direction);

  Role role_;
  FileLink link_;
  std::unique_ptr<Disk> disk_;
  std::unique_ptr<Outgoing> out_;
  std::deque<std::filesystem::path> queue_;
  std::unique_ptr<Incoming> in_;
  std::uint64_t incoming_serial_ = 0;
  std::vector<std::uint32_t> finishing_;  // handed to the disk stage, not yet placed
  std::uint64_t session_serial_ = 0;      // continuations of an earlier session send nothing
  std::uint32_t next_id_;
  bool acked_peer_ = false;
  std::string own_device_;
  // The acknowledged transfer last saved, so a repeated done message is answered.
  std::optional<std::uint32_t> last_saved_id_;
  Clock::time_point offer_second_{};
  int offers_this_second_ = 0;
  // Last: dropped first, joining its worker before the disk and the transfers go.
  std::unique_ptr<DiskStage> stage_;
  // The transfer last sent in full, until the next one starts: a refusal may
  // still be on its way.
  std::optional<std::uint32_t> last_sent_id_;
};

}  // namespace vx::xfer
