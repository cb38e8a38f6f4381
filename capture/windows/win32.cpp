/*
 * Turns Win32 error codes and HRESULTs into the system's message text, and converts between
 * Windows wide strings and UTF-8 through the core's UTF-16 routines.
 */
#include "win32.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vx/core/path_text.hpp"

namespace vx::capture::win {

std::string error_text(unsigned long code) {
  return std::error_code(static_cast<int>(code), std::system_category()).message();
}

std::string hresult_text(long hr) {
  std::string text = std::error_code(static_cast<int>(hr), std::system_category()).message();
  // Trailing line breaks and spaces are trimmed so the hex code follows the text directly on one
  // line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return fmt::format("{} (0x{:08X})", text, static_cast<unsigned long>(hr));
}

// wchar_t is a UTF-16 unit on Windows; the conversions themselves are the core's.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::string to_utf8(std::wstring_view text) {
  return utf8_from_utf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::wstring to_utf16(std::string_view text) {
  const std::u16string units = utf16_from_utf8(text);
  // Each char16_t unit is copied into a wchar_t of the same size, so no unit changes value.
  return std::wstring(units.begin(), units.end());
}

}  // namespace vx::capture::win
