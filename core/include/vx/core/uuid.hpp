#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// A 16-byte UUID. Written as 36 lower-case characters in 8-4-4-4-12 groups.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Version 4, variant 1, from the thread's secure generator.
  static Uuid random_v4();

  // Accepts the hyphenated form (any case), the 32-digit simple form, either in
  // braces, and the "urn:uuid:" form. Anything else yields nothing.
  static std::optional<Uuid> parse(std::string_view text);

  std::string to_string() const;
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace vx
