/*
 * Runs a small STUN responder on a loopback socket in a background thread for the client tests.
 * The constructor binds, records the address and starts serve. serve reads each datagram of at
 * least a header's length, counts it and sends whatever datagrams the script returns back to the
 * sender. The destructor stops and joins that thread before the socket goes away. binding_success
 * builds the usual reply for a script to send.
 */
#include "stun_fixture.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace vx::net::testing {

UdpEndpoint bind_loopback() {
  auto socket = UdpEndpoint::bind(SocketAddress::ipv4({127, 0, 0, 1}, 0));
  if (!socket) {
    std::abort();
  }
  return std::move(*socket);
}

ScriptedStunServer::ScriptedStunServer(Script script)
    : ScriptedStunServer(
          ReadsRequests{},
          script
              ? RequestScript([script = std::move(script)](std::span<const std::uint8_t> request) {
                  // The transaction id follows the 2-byte type, the 2-byte length and the 4-byte
                  // cookie, so it starts at offset 8; serve passes on only datagrams at least
                  // kStunHeaderSize long.
                  TransactionId id{};
                  std::copy_n(request.begin() + 8, id.size(), id.begin());
                  return script(id);
                })
              : RequestScript{}) {}

ScriptedStunServer::ScriptedStunServer(ReadsRequests, RequestScript script)
    : socket_(bind_loopback()), script_(std::move(script)) {
  address_ = socket_.local_address().value();
  (void)socket_.set_recv_timeout(std::chrono::milliseconds(20));
  // The thread starts last, so socket_, address_ and script_ are set before serve runs; the 20 ms
  // receive timeout makes each recv return often enough to see a stop request.
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

ScriptedStunServer::~ScriptedStunServer() {
  thread_.request_stop();
  thread_.join();
}

std::string ScriptedStunServer::url() const { return fmt::format("stun:{}", address_.to_string()); }

void ScriptedStunServer::serve(std::stop_token stop) {
  std::array<std::uint8_t, 1500> buffer{};
  while (!stop.stop_requested()) {
    auto got = socket_.recv_from(buffer);
    if (!got || !*got || (*got)->size < kStunHeaderSize) {
      continue;
    }
    // Counted before the script check, so a silent server still reports what reached it; requests_
    // is atomic because the test thread reads it.
    ++requests_;
    if (!script_) {
      continue;
    }
    for (const auto& datagram :
         script_(std::span<const std::uint8_t>(buffer).first((*got)->size))) {
      (void)socket_.send_to(datagram, (*got)->from);
    }
  }
}

Datagram binding_success(const TransactionId& id, const SocketAddress& mapped) {
  const auto o = mapped.ipv4_octets();
  // Port and octets are XORed with the magic cookie, for example 50000 ^ 0x2112 = 0xE242.
  const std::uint16_t port = mapped.port() ^ 0x2112;
  const std::vector<std::uint8_t> value = {0x00,
                                           0x01,  // reserved, family IPv4
                                           static_cast<std::uint8_t>(port >> 8),
                                           static_cast<std::uint8_t>(port),
                                           static_cast<std::uint8_t>(o[0] ^ 0x21),
                                           static_cast<std::uint8_t>(o[1] ^ 0x12),
                                           static_cast<std::uint8_t>(o[2] ^ 0xA4),
                                           static_cast<std::uint8_t>(o[3] ^ 0x42)};
  std::vector<std::uint8_t> attributes;
  append_attribute(attributes, kAttrXorMappedAddress, value);
  return encode_stun_message(kStunBindingSuccess, id, attributes);
}

}  // namespace vx::net::testing
