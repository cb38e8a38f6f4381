/*
 * Wraps libsodium's original-alphabet Base64 with padding, initialising libsodium before each
 * call.
 */
#include "vx/core/base64.hpp"

#include <sodium.h>

#include "vx/core/random.hpp"

namespace vx {

std::string to_base64(std::span<const std::uint8_t> bytes) {
  crypto_init();
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminator libsodium writes
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  crypto_init();
  // Room for the decoded bytes: 8 characters give 9 bytes of room for at most 6 decoded.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace vx
