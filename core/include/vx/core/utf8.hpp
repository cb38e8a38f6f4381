#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): names
// and texts that arrive from the peer, and texts converted for the system. Pure
// functions, callable from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vx::utf8 {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken from the input
};

// Decodes the character starting at text[pos]; nullopt when the bytes there do not
// form a well-formed character.
std::optional<CodePoint> decode(std::string_view text, std::size_t pos);

bool valid(std::span<const std::uint8_t> bytes);
bool valid(std::string_view text);

// The Unicode White_Space property.
bool is_space(char32_t c);

// Drops white space at both ends. Bytes that are not well-formed UTF-8 count as
// ordinary characters, so any input can be trimmed.
std::string_view trim_space(std::string_view text);

}  // namespace vx::utf8
