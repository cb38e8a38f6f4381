// The parts of the media socket that read the same on every platform; the socket
// calls themselves are in linux/endpoint_posix.cpp and windows/endpoint_winsock.cpp.
#include "vx/net/endpoint.hpp"

#include <algorithm>
#include <system_error>

namespace vx::net {

std::string system_error_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

NetResult<void> UdpEndpoint::set_recv_timeout(std::chrono::microseconds timeout) {
  recv_timeout_ = std::max(timeout, std::chrono::microseconds(0));
  return {};
}

void UdpEndpoint::impair(const ImpairmentConfig& config) {
  impairment_ = config.active() ? std::make_unique<Impairment>(config) : nullptr;
}

std::optional<std::chrono::steady_clock::time_point> UdpEndpoint::socket_deadline(bool wait) const {
  const auto now = std::chrono::steady_clock::now();
  if (!wait) {
    return now;
  }
  if (recv_timeout_) {
    return now + *recv_timeout_;
  }
  return std::nullopt;
}

NetResult<std::optional<Received>> UdpEndpoint::recv_from(std::span<std::uint8_t> buffer) {
  return impairment_ ? recv_impaired(buffer) : recv_socket(buffer, true);
}

// Everything the socket holds goes into the simulated network at once, so that
// what it delays is timed from when it arrived; the reader then gets what is due,
// waiting for the next due datagram within its own time-out.
NetResult<std::optional<Received>> UdpEndpoint::recv_impaired(std::span<std::uint8_t> buffer) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (nonblocking_) {
    deadline = Clock::now();
  } else if (recv_timeout_) {
    deadline = Clock::now() + *recv_timeout_;
  }
  for (;;) {
    for (;;) {
      auto got = recv_socket(buffer, false);
      if (!got) {
        return std::unexpected(got.error());
      }
      if (!*got) {
        break;
      }
      impairment_->admit(buffer.first((*got)->size), (*got)->from, Clock::now());
    }
    const auto now = Clock::now();
    if (auto due = impairment_->take_due(buffer, now)) {
      return Received{due->size, due->from};
    }
    if (deadline && now >= *deadline) {
      return std::optional<Received>{};
    }
    auto until = deadline;
    if (auto next = impairment_->next_due(); next && (!until || *next < *until)) {
      until = *next;
    }
    if (auto waited = wait_readable(until); !waited) {
      return std::unexpected(waited.error());
    }
  }
}

NetResult<std::uint16_t> UdpEndpoint::local_port() const {
  auto local = local_address();
  if (!local) {
    return std::unexpected(local.error());
  }
  return local->port();
}

}  // namespace vx::net
