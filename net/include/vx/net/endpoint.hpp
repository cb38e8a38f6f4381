#pragma once
// The media socket: one IPv4 UDP socket per session loop, carrying STUN, TURN and
// every media datagram. Move-only; the socket closes with its owner. Not shared
// between threads: the session thread that binds it is the only one to use it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vx/net/address.hpp"
#include "vx/net/error.hpp"
#include "vx/net/impairment.hpp"

namespace vx::net {

// Key-frame bursts of a few hundred datagrams must fit in the receive queue.
inline constexpr int kMediaSocketBuffer = 4 * 1024 * 1024;

// What the kernel granted, as it reports it (Linux reports twice the usable size,
// the other half being its own bookkeeping).
struct BufferSizes {
  int receive = 0;
  int send = 0;
};

struct Received {
  std::size_t size = 0;
  SocketAddress from;
};

class UdpEndpoint {
 public:
  // The media socket: bound to 0.0.0.0 on a port the system chooses, with receive
  // and send buffers of kMediaSocketBuffer where the system allows.
  static NetResult<UdpEndpoint> bind_media();
  // A plain socket bound to the given address (loopback helpers and tests).
  static NetResult<UdpEndpoint> bind(const SocketAddress& local);

  UdpEndpoint(UdpEndpoint&& other) noexcept;
  UdpEndpoint& operator=(UdpEndpoint&& other) noexcept;
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;
  ~UdpEndpoint();

  // Receives wait at most this long (to the microsecond: the socket layer's own
  // time-out runs on the scheduler tick and overshoots a 2 ms wait several-fold).
  // Zero or less means "only what is already queued"; never "wait forever".
  NetResult<void> set_recv_timeout(std::chrono::microseconds timeout);
  // Non-blocking: receives take only what is queued, sends never wait for room.
  NetResult<void> set_nonblocking(bool on);

  // A second handle on the same socket (same local port), with its own receive
  // settings. It keeps the socket open while it lives, so that a last datagram can
  // still go out from the session's port when the first handle is already gone.
  NetResult<UdpEndpoint> duplicate() const;

  // Fixes the socket's peer. Only the route towards it is chosen; nothing is sent.
  NetResult<void> connect(const SocketAddress& peer);

  NetResult<void> send_to(std::span<const std::uint8_t> datagram, const SocketAddress& to);
  // nullopt: nothing arrived within the receive time-out (or, when non-blocking,
  // nothing was queued). A datagram longer than the buffer is cut to its size.
  NetResult<std::optional<Received>> recv_from(std::span<std::uint8_t> buffer);

  // Tests and benchmarks: every datagram read from now on passes through a
  // simulated network first (see impairment.hpp). An inactive config removes it.
  void impair(const ImpairmentConfig& config);
  const Impairment* impairment() const { return impairment_.get(); }

  NetResult<SocketAddress> local_address() const;
  NetResult<std::uint16_t> local_port() const;
  BufferSizes buffer_sizes() const;

 private:
  explicit UdpEndpoint(std::intptr_t fd) : fd_(fd) {}
  // false when the deadline passed first; no deadline waits until data comes.
  NetResult<bool> wait_readable(
      std::optional<std::chrono::steady_clock::time_point> deadline) const;
  // The socket's own receive; wait: honour the receive time-out (else take only
  // what is queued).
  NetResult<std::optional<Received>> recv_socket(std::span<std::uint8_t> buffer, bool wait);
  // Where recv_socket's wait ends: now when it takes only what is queued, after the
  // receive time-out when one is set, never otherwise.
  std::optional<std::chrono::steady_clock::time_point> socket_deadline(bool wait) const;
  NetResult<std::optional<Received>> recv_impaired(std::span<std::uint8_t> buffer);

  std::intptr_t fd_ = -1;  // a descriptor or a Winsock SOCKET
  bool nonblocking_ = false;
  std::optional<std::chrono::microseconds> recv_timeout_;  // none: wait until data comes
  std::unique_ptr<Impairment> impairment_;
};

// The system's text for error number err: errno on POSIX, the Winsock code on
// Windows ("Connection timed out", ...).
std::string system_error_text(int err);
// What a receive that ran out of time reports as its cause.
std::string timeout_error_text();

}  // namespace vx::net
