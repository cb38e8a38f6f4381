#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/core/error.hpp"

namespace vx {

// Lower-case, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Either case. Errors: "odd number of hex digits", "invalid hex digit".
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace vx
