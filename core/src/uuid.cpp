/*
 * Builds, parses and prints 16-byte UUIDs, with hex.hpp doing the digit conversion both ways.
 */
#include "vx/core/uuid.hpp"

#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"

namespace vx {

Uuid Uuid::random_v4() {
  Uuid u;
  random_bytes(u.bytes);
  // Byte 6 gets 0100 in its top four bits (version 4) and byte 8 gets 10 in its top two (variant
  // 1).
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // Only one wrapper is stripped, so braces inside "urn:uuid:" are left and then fail the length
  // check.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      // A dash must sit exactly at 8, 13, 18 and 23, and nowhere else.
      if (dash_position != (text[i] == '-')) {
        return std::nullopt;
      }
      if (!dash_position) {
        digits.push_back(text[i]);
      }
    }
  } else if (text.size() == 32) {
    digits.assign(text);
  } else {
    return std::nullopt;
  }
  // from_hex refuses any non-hex character, which catches a dash or brace in the 32-character
  // form.
  auto bytes = from_hex(digits);
  if (!bytes || bytes->size() != 16) {
    return std::nullopt;
  }
  Uuid u;
  std::copy(bytes->begin(), bytes->end(), u.bytes.begin());
  return u;
}

std::string Uuid::to_string() const {
  std::string hex = to_hex(bytes);
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace vx
