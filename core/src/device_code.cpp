#include "vx/core/device_code.hpp"

#include "vx/core/random.hpp"

namespace vx {

std::optional<std::string> device_code_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Bytes of multi-byte UTF-8 characters are never in '0'..'9', so non-ASCII
    // digits fall out here as well.
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    }
  }
  if (digits.size() != 9 || digits.front() == '0') {
    return std::nullopt;
  }
  return digits;
}

std::string random_code() {
  std::string code;
  code.reserve(8);
  for (int i = 0; i < 8; ++i) {
    code.push_back(kRandomCodeAlphabet[random_uniform(kRandomCodeAlphabet.size())]);
  }
  return code;
}

}  // namespace vx
