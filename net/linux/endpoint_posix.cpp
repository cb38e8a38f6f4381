/*
 * The POSIX side of UdpEndpoint: a UDP socket held by its file descriptor and closed by the handle
 * that holds it. Blocking receives poll against a deadline, while non-blocking ones read at once.
 * duplicate gives a second descriptor on the same socket, so another owner can send from the same
 * port.
 */
#include "vx/net/endpoint.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vx::net {
namespace {

std::unexpected<NetError> last_io_error() { return io_error(system_error_text(errno)); }

// Returns 0 when getsockopt fails, so ask_buffer then treats the size as short and tries the
// forced option.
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
  // The read-back decides, since the ordinary option succeeds even when capped; Linux reports
  // twice the granted size.
  if (read_buffer_size(fd, option) < bytes) {
    setsockopt(fd, SOL_SOCKET, forced_option, &bytes, sizeof bytes);
  }
}

}  // namespace

std::string timeout_error_text() { return system_error_text(ETIMEDOUT); }

NetResult<UdpEndpoint> UdpEndpoint::bind(const SocketAddress& local) {
  int fd = socket(local.native()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return last_io_error();
  }
  // Wrapping the descriptor first lets a failed bind close it; errno is read before that, because
  // locals are destroyed only after the return value is built.
  UdpEndpoint endpoint(fd);
  if (::bind(fd, local.native(), local.native_len()) != 0) {
    return last_io_error();
  }
  return endpoint;
}

NetResult<UdpEndpoint> UdpEndpoint::bind_media() {
  // Port 0 lets the system pick a free port, and the buffer requests never fail the bind.
  auto endpoint = bind(SocketAddress::ipv4({0, 0, 0, 0}, 0));
  if (endpoint) {
    ask_buffer(endpoint->fd_, SO_RCVBUF, SO_RCVBUFFORCE, kMediaSocketBuffer);
    ask_buffer(endpoint->fd_, SO_SNDBUF, SO_SNDBUFFORCE, kMediaSocketBuffer);
  }
  return endpoint;
}

UdpEndpoint::UdpEndpoint(UdpEndpoint&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      nonblocking_(other.nonblocking_),
      recv_timeout_(other.recv_timeout_),
      impairment_(std::move(other.impairment_)) {}

UdpEndpoint& UdpEndpoint::operator=(UdpEndpoint&& other) noexcept {
  // Without this check a self-move would close the descriptor it then keeps.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    nonblocking_ = other.nonblocking_;
    recv_timeout_ = other.recv_timeout_;
    impairment_ = std::move(other.impairment_);
  }
  return *this;
}

UdpEndpoint::~UdpEndpoint() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// O_NONBLOCK lives on the open socket, so it also changes every duplicate; nonblocking_ records it
// for this handle only.
NetResult<void> UdpEndpoint::set_nonblocking(bool on) {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0) {
    return last_io_error();
  }
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd_, F_SETFL, flags) != 0) {
    return last_io_error();
  }
  nonblocking_ = on;
  return {};
}

// The time left is recomputed on each pass, so a restart after EINTR waits only for the remainder,
// and a deadline already passed becomes a zero-length check.
NetResult<bool> UdpEndpoint::wait_readable(
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  for (;;) {
    pollfd entry{static_cast<int>(fd_), POLLIN, 0};
    timespec wait{};
    timespec* limit = nullptr;
    if (deadline) {
      const auto left = std::max(*deadline - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      limit = &wait;
    }
    const int ready = ppoll(&entry, 1, limit, nullptr);
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return false;
    }
    if (errno != EINTR) {
      return last_io_error();
    }
  }
}

// F_DUPFD_CLOEXEC gives a new descriptor on the same socket, so both handles send from one local
// port and each closes only its own descriptor.
NetResult<UdpEndpoint> UdpEndpoint::duplicate() const {
  const int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return last_io_error();
  }
  UdpEndpoint copy(fd);
  copy.nonblocking_ = nonblocking_;  // the flag belongs to the socket, not the handle
  copy.recv_timeout_ = recv_timeout_;
  return copy;
}

NetResult<void> UdpEndpoint::connect(const SocketAddress& peer) {
  if (::connect(fd_, peer.native(), peer.native_len()) != 0) {
    return last_io_error();
  }
  return {};
}

// MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; only EINTR is retried.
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

// Blocking mode waits through wait_readable until socket_deadline(wait), then reads with
// MSG_DONTWAIT: if ppoll reports ready but recvfrom gives EAGAIN, the loop polls again for the
// time left. An empty optional means a time-out or an empty non-blocking queue.
NetResult<std::optional<Received>> UdpEndpoint::recv_socket(std::span<std::uint8_t> buffer,
                                                            bool wait) {
  const auto deadline = socket_deadline(wait);
  for (;;) {
    if (!nonblocking_) {
      auto readable = wait_readable(deadline);
      if (!readable) {
        return std::unexpected(readable.error());
      }
      if (!*readable) {
        return std::optional<Received>{};
      }
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got >= 0) {
      auto source = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&from), from_len);
      return Received{static_cast<std::size_t>(got), source.value_or(SocketAddress{})};
    }
    const bool nothing_queued = errno == EAGAIN || errno == EWOULDBLOCK;
    if (nothing_queued && nonblocking_) {
      return std::optional<Received>{};
    }
    // Blocking mode: readiness without data (a datagram dropped for a bad checksum)
    // or a signal; wait again for what is left of the time-out.
    if (!nothing_queued && errno != EINTR) {
      return last_io_error();
    }
  }
}

// After a port-0 bind this reveals the port the system chose.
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

BufferSizes UdpEndpoint::buffer_sizes() const {
  return {read_buffer_size(fd_, SO_RCVBUF), read_buffer_size(fd_, SO_SNDBUF)};
}

}  // namespace vx::net
