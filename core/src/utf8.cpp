/*
 * Decodes strict UTF-8 one character at a time; the validity checks and trimming are loops over
 * that decoder. decode reads the lead byte to learn the length and the smallest value that length
 * may encode. It then checks the continuation bytes and rejects overlong forms, surrogates and
 * values above U+10FFFF.
 */
#include "vx/core/utf8.hpp"

#include <algorithm>

namespace vx::utf8 {
namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<CodePoint> decode(std::string_view text, std::size_t pos) {
  // pos must be below text.size(): text[pos] is read before any length check.
  const std::size_t left = text.size() - pos;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    return CodePoint{b0, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte (80..BF) or F8..FF in the lead position has no length and is refused.
    return std::nullopt;
  }
  if (left < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (!continuation(b)) {
      return std::nullopt;
    }
    value = value << 6 | (b & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, so it is refused as an overlong '/'.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

bool valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = decode(text, pos);
    if (!cp) {
      return false;
    }
    pos += cp->length;
  }
  return true;
}

bool valid(std::span<const std::uint8_t> bytes) {
  return valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = decode(text, pos);
    // An ill-formed byte counts as one non-space character, so trimming never fails and keeps such
    // bytes.
    const std::size_t length = cp ? cp->length : 1;
    if (!cp || !is_space(cp->value)) {
      first = std::min(first, pos);
      end = pos + length;
    }
    pos += length;
  }
  // Empty or all-space input leaves first at text.size() and end at 0, giving an empty view.
  return first < end ? text.substr(first, end - first) : std::string_view{};
}

}  // namespace vx::utf8
