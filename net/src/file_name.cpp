#include <string>

#include "vx/core/utf8.hpp"
#include "vx/net/datagram.hpp"
#include "vx/net/file_message.hpp"

namespace vx::net {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_forbidden(char32_t c) {
  return is_control(c) || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

std::string_view trim_dots_and_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" .");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" .") - first + 1);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != b[i]) {
      return false;
    }
  }
  return true;
}

bool is_device_digit(std::string_view text) {
  // Windows counts the Latin-1 superscripts ¹ ² ³ as digits of a port name.
  return (text.size() == 1 && text[0] >= '0' && text[0] <= '9') || text == "\xC2\xB9" ||
         text == "\xC2\xB2" || text == "\xC2\xB3";
}

// Device names that Windows opens instead of a file, whatever the extension. Windows
// drops spaces and dots at the end of the stem before it compares ("NUL .txt" and
// "CON." open the device too), so the comparison does the same.
bool is_reserved(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  stem = stem.substr(0, stem.find_last_not_of(" .") + 1);
  if (stem.size() == 3) {
    for (std::string_view device : {"con", "prn", "aux", "nul"}) {
      if (ascii_iequal(stem, device)) {
        return true;
      }
    }
  }
  if (stem.size() >= 4 && is_device_digit(stem.substr(3))) {
    return ascii_iequal(stem.substr(0, 3), "com") || ascii_iequal(stem.substr(0, 3), "lpt");
  }
  return false;
}

}  // namespace

NetResult<std::string> sanitize_file_name(std::string_view name) {
  if (!utf8::valid(name)) {
    return io_error("file name utf8");
  }
  const std::string_view trimmed = utf8::trim_space(name);
  if (trimmed.empty() || trimmed.find_first_of("/\\:") != std::string_view::npos ||
      trimmed == "." || trimmed == "..") {
    return io_error("bad file name");
  }
  std::string out;
  for (std::size_t pos = 0; pos < trimmed.size() && out.size() < kMaxFileNameBytes;) {
    const auto cp = utf8::decode(trimmed, pos);  // valid: checked above
    if (is_forbidden(cp->value)) {
      out.push_back('_');
    } else {
      out.append(trimmed.substr(pos, cp->length));
    }
    pos += cp->length;
  }
  const std::string_view clean = trim_dots_and_spaces(out);
  if (clean.empty()) {
    return io_error("bad file name");
  }
  if (is_reserved(clean)) {
    return io_error("reserved file name");
  }
  return std::string(clean);
}

}  // namespace vx::net
