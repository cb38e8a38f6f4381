#include "sockets.hpp"
// After the Winsock headers it extends.
#include <mswsock.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "vx/net/endpoint.hpp"

namespace vx::net {
namespace {

SOCKET native(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

constexpr std::intptr_t kNoSocket = -1;

std::unexpected<NetError> last_io_error() { return io_error(system_error_text(WSAGetLastError())); }

int read_buffer_size(std::intptr_t handle, int option) {
  int value = 0;
  int len = sizeof value;
  if (getsockopt(native(handle), SOL_SOCKET, option, reinterpret_cast<char*>(&value), &len) != 0) {
    return 0;
  }
  return value;
}

void ask_buffer(std::intptr_t handle, int option, int bytes) {
  setsockopt(native(handle), SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes),
             sizeof bytes);
}

// Windows reports an ICMP "port unreachable" for an earlier send as a failed
// receive on a UDP socket. A peer's port closing must not end the session, and the
// other side of a hole punch answers that way until its own probes go out.
void ignore_port_unreachable(std::intptr_t handle) {
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(native(handle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
           nullptr, nullptr);
}

void close_socket(std::intptr_t handle) {
  if (handle != kNoSocket) {
    closesocket(native(handle));
  }
}

}  // namespace

void ensure_socket_layer() {
  // Started once and never stopped: sockets may outlive any object that could own
  // the start-up, and the process's end releases it.
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string timeout_error_text() { return system_error_text(WSAETIMEDOUT); }

NetResult<UdpEndpoint> UdpEndpoint::bind(const SocketAddress& local) {
  ensure_socket_layer();
  SOCKET s = WSASocketW(local.native()->sa_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return last_io_error();
  }
  UdpEndpoint endpoint(static_cast<std::intptr_t>(s));
  // Without this a second socket may share the port, which POSIX refuses by default.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  if (::bind(s, local.native(), local.native_len()) != 0) {
    return last_io_error();
  }
  ignore_port_unreachable(endpoint.fd_);
  return endpoint;
}

NetResult<UdpEndpoint> UdpEndpoint::bind_media() {
  auto endpoint = bind(SocketAddress::ipv4({0, 0, 0, 0}, 0));
  if (endpoint) {
    ask_buffer(endpoint->fd_, SO_RCVBUF, kMediaSocketBuffer);
    ask_buffer(endpoint->fd_, SO_SNDBUF, kMediaSocketBuffer);
  }
  return endpoint;
}

UdpEndpoint::UdpEndpoint(UdpEndpoint&& other) noexcept
    : fd_(std::exchange(other.fd_, kNoSocket)),
      nonblocking_(other.nonblocking_),
      recv_timeout_(other.recv_timeout_),
      impairment_(std::move(other.impairment_)) {}

UdpEndpoint& UdpEndpoint::operator=(UdpEndpoint&& other) noexcept {
  if (this != &other) {
    close_socket(fd_);
    fd_ = std::exchange(other.fd_, kNoSocket);
    nonblocking_ = other.nonblocking_;
    recv_timeout_ = other.recv_timeout_;
    impairment_ = std::move(other.impairment_);
  }
  return *this;
}

UdpEndpoint::~UdpEndpoint() { close_socket(fd_); }

NetResult<void> UdpEndpoint::set_nonblocking(bool on) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(native(fd_), FIONBIO, &mode) != 0) {
    return last_io_error();
  }
  nonblocking_ = on;
  return {};
}

NetResult<bool> UdpEndpoint::wait_readable(
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(fd_), &readable);
  timeval wait{};
  timeval* limit = nullptr;
  if (deadline) {
    const auto left = std::max(*deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    wait.tv_sec = static_cast<long>(us / 1'000'000);
    wait.tv_usec = static_cast<long>(us % 1'000'000);
    limit = &wait;
  }
  // The first argument is ignored by Winsock.
  const int ready = select(0, &readable, nullptr, nullptr, limit);
  if (ready == SOCKET_ERROR) {
    return last_io_error();
  }
  return ready > 0;
}

NetResult<UdpEndpoint> UdpEndpoint::duplicate() const {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(native(fd_), GetCurrentProcessId(), &info) != 0) {
    return last_io_error();
  }
  SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return last_io_error();
  }
  UdpEndpoint copy(static_cast<std::intptr_t>(s));
  copy.nonblocking_ = nonblocking_;  // the mode belongs to the socket, not the handle
  copy.recv_timeout_ = recv_timeout_;
  return copy;
}

NetResult<void> UdpEndpoint::connect(const SocketAddress& peer) {
  if (::connect(native(fd_), peer.native(), peer.native_len()) != 0) {
    return last_io_error();
  }
  return {};
}

NetResult<void> UdpEndpoint::send_to(std::span<const std::uint8_t> datagram,
                                     const SocketAddress& to) {
  const int sent = ::sendto(native(fd_), reinterpret_cast<const char*>(datagram.data()),
                            static_cast<int>(datagram.size()), 0, to.native(), to.native_len());
  if (sent == SOCKET_ERROR) {
    return last_io_error();
  }
  return {};
}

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
    int from_len = sizeof from;
    const int got = ::recvfrom(native(fd_), reinterpret_cast<char*>(buffer.data()),
                               static_cast<int>(buffer.size()), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    int err = got == SOCKET_ERROR ? WSAGetLastError() : 0;
    // A datagram longer than the buffer arrives cut, as on POSIX; Winsock reports
    // the cut as an error although it filled the buffer.
    if (err == WSAEMSGSIZE) {
      auto source = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&from),
                                               static_cast<std::size_t>(from_len));
      return Received{buffer.size(), source.value_or(SocketAddress{})};
    }
    if (got != SOCKET_ERROR) {
      auto source = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&from),
                                               static_cast<std::size_t>(from_len));
      return Received{static_cast<std::size_t>(got), source.value_or(SocketAddress{})};
    }
    if (err != WSAEWOULDBLOCK) {
      return io_error(system_error_text(err));
    }
    if (nonblocking_) {
      return std::optional<Received>{};
    }
    // Blocking mode with readiness but nothing to take: wait again for what is left
    // of the time-out.
  }
}

NetResult<SocketAddress> UdpEndpoint::local_address() const {
  sockaddr_storage local{};
  int len = sizeof local;
  if (getsockname(native(fd_), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return last_io_error();
  }
  auto address = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&local),
                                            static_cast<std::size_t>(len));
  if (!address) {
    return io_error(system_error_text(WSAEAFNOSUPPORT));
  }
  return *address;
}

BufferSizes UdpEndpoint::buffer_sizes() const {
  return {read_buffer_size(fd_, SO_RCVBUF), read_buffer_size(fd_, SO_SNDBUF)};
}

}  // namespace vx::net
