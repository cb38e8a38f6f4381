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

NetResult<std::uint16_t> UdpEndpoint::local_port() const {
  auto local = local_address();
  if (!local) {
    return std::unexpected(local.error());
  }
  return local->port();
}

}  // namespace vx::net
