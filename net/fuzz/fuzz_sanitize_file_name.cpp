// Whatever sanitize_file_name returns must be one harmless final path component.
#include <cstdlib>
#include <string_view>

#include "vx/net/datagram.hpp"
#include "vx/net/file_message.hpp"

namespace {

bool safe(std::string_view name) {
  if (name.empty() || name.size() > vx::net::kMaxFileNameBytes + 3) return false;
  if (name.front() == ' ' || name.front() == '.' || name.back() == ' ' || name.back() == '.') {
    return false;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F ||
        std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // U+0080-U+009F would be C2 80 - C2 9F.
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    auto lead = static_cast<unsigned char>(name[i]);
    auto next = static_cast<unsigned char>(name[i + 1]);
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  auto clean = vx::net::sanitize_file_name(name);
  if (clean && !safe(*clean)) std::abort();
  return 0;
}
