/*
 * Formats a microsecond duration as milliseconds with one decimal: 1234 µs gives "1.2 ms".
 */
#include <fmt/format.h>

#include <chrono>

#include "commands.hpp"

namespace vx::diag {

std::string milliseconds(std::chrono::microseconds took) {
  return fmt::format("{:.1f} ms", static_cast<double>(took.count()) / 1000.0);
}

}  // namespace vx::diag
