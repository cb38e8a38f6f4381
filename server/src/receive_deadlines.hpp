#pragma once
// A deadline for each request to arrive whole, headers and body. The HTTP
// library's own time-out counts silence only, so a client that sends a byte
// every few seconds would hold its connection for ever; this cuts it.
//
// The HTTP threads report each connection's life (opened, request received,
// answer sent, closed); the housekeeping thread calls cut_overdue(). A cut is a
// shutdown() of the socket, after which the library sees the end of the stream
// and closes the connection itself. Thread-safe.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vx::server {

class ReceiveDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  struct Link;  // one per connection, owned here from opened() to closed()

  ReceiveDeadlines();
  ~ReceiveDeadlines();
  ReceiveDeadlines(const ReceiveDeadlines&) = delete;
  ReceiveDeadlines& operator=(const ReceiveDeadlines&) = delete;

  // The connection's first request starts now.
  Link* opened(int fd);
  // The library calls this before it closes the descriptor, so a cut never
  // reaches a descriptor number that has been handed out again.
  void closed(Link* link);
  // The request is all in: answering it takes as long as it takes.
  void received(Link* link);
  // The answer has gone; the next request on the connection starts now.
  void answered(Link* link);

  // Shuts down connections whose request has been arriving for longer than
  // `limit`, at most `most` of them (the oldest are not preferred: any overdue
  // one will do); answers how many. Callers cut in small batches so that many
  // clients opened together are not all torn down, and all reconnect, at once.
  std::size_t cut_overdue(Clock::time_point now, Clock::duration limit, std::size_t most);

 private:
  std::mutex lock_;  // guards links_ and every Link in it
  std::unordered_map<const Link*, std::unique_ptr<Link>> links_;
};

}  // namespace vx::server
