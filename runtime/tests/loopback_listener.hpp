#pragma once
// A TCP listener on a free loopback port, for tests that stand in for a control
// plane the way the real one never behaves: answering with bodies the test writes,
// or taking a connection and never answering. POSIX sockets or Winsock, with just
// what those tests need.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vx::runtime::testing {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle no_socket = INVALID_SOCKET;
inline void close_socket(SocketHandle s) { ::closesocket(s); }
#else
using SocketHandle = int;
inline constexpr SocketHandle no_socket = -1;
inline void close_socket(SocketHandle s) { ::close(s); }
#endif

// One accepted connection, closed on drop.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(SocketHandle s = no_socket) : s_(s) {}
  LoopbackConnection(LoopbackConnection&& other) noexcept
      : s_(std::exchange(other.s_, no_socket)) {}
  LoopbackConnection& operator=(LoopbackConnection&&) = delete;
  ~LoopbackConnection() {
    if (s_ != no_socket) close_socket(s_);
  }
  explicit operator bool() const { return s_ != no_socket; }

  // Bytes read into `into`, 0 at the end, negative on an error.
  long receive(std::span<char> into) {
    return static_cast<long>(::recv(s_, into.data(), static_cast<int>(into.size()), 0));
  }
  void send(std::string_view bytes) {
#ifdef _WIN32
    constexpr int flags = 0;
#else
    constexpr int flags = MSG_NOSIGNAL;  // a peer that left is the test's business
#endif
    ::send(s_, bytes.data(), static_cast<int>(bytes.size()), flags);
  }

 private:
  SocketHandle s_;
};

class LoopbackListener {
 public:
  LoopbackListener() {
#ifdef _WIN32
    WSADATA data{};
    winsock_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    s_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ok_ = s_ != no_socket && ::bind(s_, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
          ::listen(s_, 16) == 0 && ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    close();
#ifdef _WIN32
    if (winsock_) ::WSACleanup();
#endif
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return ok_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A connection that arrives within `wait`, or none.
  LoopbackConnection accept(std::chrono::milliseconds wait) {
#ifdef _WIN32
    WSAPOLLFD p{s_, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, static_cast<int>(wait.count())) <= 0) return LoopbackConnection{};
    return LoopbackConnection{::accept(s_, nullptr, nullptr)};
#else
    pollfd p{s_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return LoopbackConnection{};
    return LoopbackConnection{::accept4(s_, nullptr, nullptr, SOCK_CLOEXEC)};
#endif
  }

  // Also resets the connections still waiting to be accepted.
  void close() {
    if (s_ != no_socket) close_socket(std::exchange(s_, no_socket));
  }

 private:
  SocketHandle s_ = no_socket;
  bool ok_ = false;
  std::uint16_t port_ = 0;
#ifdef _WIN32
  bool winsock_ = false;
#endif
};

}  // namespace vx::runtime::testing
