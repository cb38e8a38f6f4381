/*
 * Keeps one heap-allocated Link per open connection, keyed by its own address, so the pointer
 * opened() hands out stays valid until closed(). Every read and write of a Link happens under the
 * one mutex, which cut_overdue() also holds while it shuts sockets down.
 */
#include "receive_deadlines.hpp"

#include <sys/socket.h>

namespace vx::server {

struct ReceiveDeadlines::Link {
  int fd = -1;
  Clock::time_point since;
  bool receiving = true;
  bool cut = false;
};

ReceiveDeadlines::ReceiveDeadlines() = default;
ReceiveDeadlines::~ReceiveDeadlines() = default;

auto ReceiveDeadlines::opened(int fd) -> Link* {
  auto link = std::make_unique<Link>(Link{fd, Clock::now()});
  auto* raw = link.get();
  std::lock_guard guard(lock_);
  links_.emplace(raw, std::move(link));
  return raw;
}

void ReceiveDeadlines::closed(Link* link) {
  if (link == nullptr) return;
  // Declared before the guard, so the Link is destroyed only after the lock has been released.
  std::unique_ptr<Link> gone;
  std::lock_guard guard(lock_);
  if (auto it = links_.find(link); it != links_.end()) {
    gone = std::move(it->second);
    links_.erase(it);
  }
}

void ReceiveDeadlines::received(Link* link) {
  if (link == nullptr) return;
  std::lock_guard guard(lock_);
  link->receiving = false;
}

void ReceiveDeadlines::answered(Link* link) {
  if (link == nullptr) return;
  const auto now = Clock::now();
  std::lock_guard guard(lock_);
  link->receiving = true;
  link->since = now;
}

std::size_t ReceiveDeadlines::cut_overdue(Clock::time_point now, Clock::duration limit,
                                          std::size_t most) {
  std::size_t cut = 0;
  std::lock_guard guard(lock_);
  for (auto& [key, link] : links_) {
    if (cut == most) break;
    // Skips links whose request is already in and awaiting its answer, links already cut that the
    // library has not closed yet, and links within the limit: with a 30 s limit, a request begun
    // 40 s ago is cut.
    if (!link->receiving || link->cut || now - link->since <= limit) continue;
    // Under the lock: closed() cannot run, so the descriptor is still this connection's.
    ::shutdown(link->fd, SHUT_RDWR);
    link->cut = true;
    ++cut;
  }
  return cut;
}

}  // namespace vx::server
