#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// The alphabet of connection passwords and generated account passwords: upper-case
// Latin letters without I and O, digits 2 to 9.
inline constexpr std::string_view kRandomCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The nine ASCII digits of a device code as typed (other characters such as spaces
// and dashes do not count), or nothing when the code does not have that shape or
// starts with 0.
std::optional<std::string> device_code_digits(std::string_view text);

// Eight characters drawn uniformly from kRandomCodeAlphabet.
std::string random_code();

}  // namespace vx
