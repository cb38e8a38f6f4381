/*
 * Converts clipboard text between the byte forms X11 programs exchange and UTF-8. Ill-formed UTF-8
 * is repaired by walking the input one sequence at a time through valid_sequence, while Latin-1 is
 * widened or narrowed one character at a time. The functions keep no state.
 */
#include "clipboard_text.hpp"

#include <cstddef>
#include <cstdint>

namespace vx::capture::x11 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes of the valid sequence starting at bytes[i], or 0 with *consumed set to the
// length of the maximal invalid subpart that must be replaced as one.
std::size_t valid_sequence(std::span<const unsigned char> bytes, std::size_t i,
                           std::size_t* consumed) {
  const unsigned char lead = bytes[i];
  *consumed = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // The allowed range of the second byte rules out overlong forms, surrogates
  // and code points above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads C0 and C1, and F5 and above, fall to the else branch and are invalid on their own, as is
  // any continuation byte met in lead position.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // A sequence cut off by the end of the input is invalid, and *consumed covers the bytes that
    // were valid so far: E2 82 at the end becomes one replacement, not two.
    if (i + k >= bytes.size()) {
      return 0;
    }
    const unsigned char byte = bytes[i + k];
    // Only the second byte has the narrowed range. E0 80 fails here with *consumed still 1, so E0
    // and 80 each become a replacement.
    const bool ok = k == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!ok) {
      return 0;
    }
    *consumed = k + 1;
  }
  return length;
}

}  // namespace

std::string sanitize_utf8(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = valid_sequence(bytes, i, &consumed);
    if (length == 0) {
      out.append(kReplacement);
      // consumed is at least 1, so the loop always advances.
      i += consumed;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else {
      // Bytes 0x80 to 0xFF take two bytes: 0xE9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // Only two-byte sequences can hold a Latin-1 code point. C3 A9 yields (3<<6)|0x29 = 0xE9,
    // while C4 80 yields 0x100 and becomes '?'. Three- and four-byte sequences are skipped whole
    // as one '?'.
    if (length == 2 && i + 1 < text.size()) {
      const std::uint32_t cp =
          ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    } else {
      out.push_back(length == 1 ? static_cast<char>(lead) : '?');
    }
    i += length;
  }
  return out;
}

}  // namespace vx::capture::x11
