#include "vx/net/endpoint.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace vx::net {
namespace {

std::unexpected<NetError> last_io_error() { return io_error(system_error_text(errno)); }

int read_buffer_size(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) {
    return 0;
  }
  return value;
}

// The ordinary option is capped by the system's maximum; the privileged one is not,
// and is refused (EPERM) to processes without the right, which then keep the cap.
void ask_buffer(int fd, int option, int forced_option, int bytes) {
  setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  if (read_buffer_size(fd, option) < bytes) {
    setsockopt(fd, SOL_SOCKET, forced_option, &bytes, sizeof bytes);
  }
}

}  // namespace

std::string system_error_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

std::string timeout_error_text() { return system_error_text(ETIMEDOUT); }

NetResult<UdpEndpoint> UdpEndpoint::bind(const SocketAddress& local) {
  int fd = socket(local.native()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return last_io_error();
  }
  UdpEndpoint endpoint(fd);
  if (::bind(fd, local.native(), local.native_len()) != 0) {
    return last_io_error();
  }
  return endpoint;
}

NetResult<UdpEndpoint> UdpEndpoint::bind_media() {
  auto endpoint = bind(SocketAddress::ipv4({0, 0, 0, 0}, 0));
  if (endpoint) {
    ask_buffer(endpoint->fd_, SO_RCVBUF, SO_RCVBUFFORCE, kMediaSocketBuffer);
    ask_buffer(endpoint->fd_, SO_SNDBUF, SO_SNDBUFFORCE, kMediaSocketBuffer);
  }
  return endpoint;
}

UdpEndpoint::UdpEndpoint(UdpEndpoint&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpEndpoint& UdpEndpoint::operator=(UdpEndpoint&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpEndpoint::~UdpEndpoint() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

NetResult<void> UdpEndpoint::set_recv_timeout(std::chrono::microseconds timeout) {
  // A zero time-out means "block forever" to the socket layer.
  const auto us = std::max<std::chrono::microseconds::rep>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return last_io_error();
  }
  return {};
}

NetResult<void> UdpEndpoint::set_nonblocking(bool on) {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0) {
    return last_io_error();
  }
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd_, F_SETFL, flags) != 0) {
    return last_io_error();
  }
  return {};
}

NetResult<void> UdpEndpoint::connect(const SocketAddress& peer) {
  if (::connect(fd_, peer.native(), peer.native_len()) != 0) {
    return last_io_error();
  }
  return {};
}

NetResult<void> UdpEndpoint::send_to(std::span<const std::uint8_t> datagram,
                                     const SocketAddress& to) {
  for (;;) {
    ssize_t sent =
        ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.native(), to.native_len());
    if (sent >= 0) {
      return {};
    }
    if (errno != EINTR) {
      return last_io_error();
    }
  }
}

NetResult<std::optional<Received>> UdpEndpoint::recv_from(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got >= 0) {
      auto source = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&from), from_len);
      return Received{static_cast<std::size_t>(got), source.value_or(SocketAddress{})};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::optional<Received>{};
    }
    if (errno != EINTR) {
      return last_io_error();
    }
  }
}

NetResult<SocketAddress> UdpEndpoint::local_address() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return last_io_error();
  }
  auto address = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&local), len);
  if (!address) {
    return io_error(system_error_text(EAFNOSUPPORT));
  }
  return *address;
}

NetResult<std::uint16_t> UdpEndpoint::local_port() const {
  auto local = local_address();
  if (!local) {
    return std::unexpected(local.error());
  }
  return local->port();
}

BufferSizes UdpEndpoint::buffer_sizes() const {
  return {read_buffer_size(fd_, SO_RCVBUF), read_buffer_size(fd_, SO_SNDBUF)};
}

}  // namespace vx::net
