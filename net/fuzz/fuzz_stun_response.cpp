// Feeds arbitrary datagrams to the STUN response reader. The transaction id is
// taken from the input itself when its length is even, so the attribute walk
// is reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vx/net/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  vx::net::TransactionId id{};
  if (size >= vx::net::kStunHeaderSize && size % 2 == 0) {
    std::copy_n(data + 8, id.size(), id.begin());
  }
  auto response = vx::net::parse_binding_response(datagram, id);
  if (response && !response->is_ipv4()) {
    __builtin_trap();  // only IPv4 mapped addresses may come out
  }
  for (auto match : {vx::net::AttributeMatch::First, vx::net::AttributeMatch::Last}) {
    if (auto value = vx::net::find_attribute(datagram, 0x0015, match)) {
      if (value->data() < data || value->data() + value->size() > data + size) {
        __builtin_trap();
      }
    }
  }
  (void)vx::net::server_host_port(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
