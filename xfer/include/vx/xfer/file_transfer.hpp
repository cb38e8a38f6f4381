#pragma once
// Sending one file to the other side of a session and receiving one from it, as a
// state machine: file messages and send requests in, file-message payloads, status
// texts and progress out. No sockets here; the disk sits behind Disk.
//
// The sender announces a file with an offer and streams it in 1100-byte chunks, at
// most 48 per step; the receiver writes them into a preallocated ".part" file,
// checks completeness and the CRC-32 carried by the done message, then moves the
// file into place. Either side may abort. There are no retransmissions: a lost
// chunk fails the transfer at the end, and a lost done message (or a sender that
// vanished) is noticed by the receiver's idle time-out. Transfers belong to one
// session: the loop ends them when it serves another peer or the session stops
// allowing them.
//
// Ownership and threading: one FileTransfer per session loop, created with the
// loop and driven by its thread only. It owns the open files; dropping it closes
// an outgoing file and deletes an unfinished ".part". The link's callbacks run on
// that thread, inside the calls below.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vx/net/file_message.hpp"
#include "vx/xfer/disk.hpp"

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
};

class FileTransfer {
 public:
  FileTransfer(Role role, FileLink link, std::unique_ptr<Disk> disk);
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;
  ~FileTransfer();

  // The loop's "files out" step, run while a key is held and the route is ready:
  // a request taken from the file-to-send slot (nothing when it was empty) starts
  // a transfer when sending is allowed and is discarded otherwise; then one pump
  // step moves the outgoing transfer on.
  void files_out(std::optional<std::filesystem::path> request, Permissions granted,
                 Clock::time_point now);

  // A kind-File payload that opened. Payloads the parser refuses are dropped.
  void on_file_payload(std::span<const std::uint8_t> payload, Permissions granted,
                       Clock::time_point now);
  void on_file_message(const net::FileMessage& message, Permissions granted, Clock::time_point now);

  // The two halves of files_out, for callers with their own gate.
  void start_sending(const std::filesystem::path& path, Clock::time_point now);
  void pump(Clock::time_point now);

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

 private:
  struct Outgoing;
  struct Incoming;

  void on_offer(const net::FileOffer& offer, bool allowed, Clock::time_point now);
  void on_chunk(const net::FileChunk& chunk, Clock::time_point now);
  void on_done(const net::FileDone& done);
  void on_abort(const net::FileAbort& abort);
  Result<void> write_chunk(Incoming& in, const net::FileChunk& chunk);
  Result<std::filesystem::path> finish_incoming(Incoming& in, std::uint32_t checksum);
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
  std::unique_ptr<Incoming> in_;
  std::uint32_t next_id_ = 1;
  // The transfer last sent in full, until the next one starts: a refusal may
  // still be on its way.
  std::optional<std::uint32_t> last_sent_id_;
};

}  // namespace vx::xfer
