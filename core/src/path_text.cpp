/*
 * Converts between UTF-8 and UTF-16 by hand. UTF-8 is decoded through utf8::decode, and each byte
 * that does not start a well-formed character becomes U+FFFD. On the way back, surrogate pairs are
 * joined and lone surrogates are replaced. On Windows the path functions route through these
 * conversions to the path's wide native form; elsewhere they pass the bytes through unchanged.
 */
#include "vx/core/path_text.hpp"

#include "vx/core/utf8.hpp"

namespace vx {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Callers pass only scalar values: below U+D800, or above U+DFFF up to U+10FFFF, so each branch's
// byte count is right.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code point starting at text[pos] and its length; an ill-formed sequence
// (overlong, surrogate, beyond U+10FFFF, cut short) counts as one replaced byte.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t pos) {
  if (const auto decoded = utf8::decode(text, pos)) {
    return {decoded->value, decoded->length};
  }
  // Replacing one byte and resuming at the next gives one U+FFFD per bad byte: an encoded
  // surrogate ED A0 80 yields three.
  return {kReplacement, 1};
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [c, length] = next_code_point(text, pos);
    pos += length;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Above the basic plane a pair is built, e.g. U+1F600 minus 0x10000 is 0xF600; 0xF600 >> 10
      // = 0x3D gives high 0xD83D, and 0xF600 & 0x3FF = 0x200 gives low 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    // A high surrogate counts only when a low one follows it; otherwise it, like a lone low one,
    // becomes U+FFFD.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      put_utf8(out, kReplacement);
    } else {
      put_utf8(out, unit);
    }
  }
  return out;
}

// Windows names are UTF-16, everywhere else they are the bytes themselves.
#ifdef _WIN32
std::filesystem::path path_from_utf8(std::string_view text) {
  const std::u16string wide = utf16_from_utf8(text);
  // std::wstring holds 16-bit units on Windows, so the copied units become the path's native form
  // as they are.
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return utf8_from_utf16(std::u16string(wide.begin(), wide.end()));
}
#else
std::filesystem::path path_from_utf8(std::string_view text) {
  // On POSIX the narrow constructor keeps the bytes as given, with no code page involved.
  return std::filesystem::path(std::string(text));
}

std::string utf8_from_path(const std::filesystem::path& path) { return path.native(); }
#endif

}  // namespace vx
