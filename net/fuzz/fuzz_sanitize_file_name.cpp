// Whatever sanitize_file_name returns must be one harmless final path component.
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vx/net/datagram.hpp"
#include "vx/net/file_message.hpp"

namespace {

// A name Windows would open as a device: its stem, up to the first dot and without
// the spaces and dots Windows drops at its end, is a device name in any case.
bool device(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view d : {"con", "prn", "aux", "nul"}) {
    if (stem == d) return true;
  }
  if (stem.starts_with("com") || stem.starts_with("lpt")) {
    const std::string_view digit = std::string_view(stem).substr(3);
    return (digit.size() == 1 && std::isdigit(static_cast<unsigned char>(digit[0]))) ||
           digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
  }
  return false;
}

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
  return !device(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  auto clean = vx::net::sanitize_file_name(name);
  if (clean && !safe(*clean)) std::abort();
  return 0;
}
