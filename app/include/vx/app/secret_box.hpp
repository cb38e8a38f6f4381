#pragma once
// Protection of stored credentials (account password, device token): encrypted
// under a 32-byte key that belongs to the user and lives outside the profile, so
// a copied profile does not carry it. Protected values read "vxp1:" followed by
// base64(nonce | ciphertext). Stateless: the key file is read on each call and
// created on the first protect. Safe to use from any thread.
// On Windows the user's data protection (CryptProtectData) keeps the key instead:
// no key file, and the text after the prefix is base64 of the protected blob.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vx/core/error.hpp"

namespace vx::app {

inline constexpr std::string_view kProtectedPrefix = "vxp1:";

class SecretBox {
 public:
  // key_file: the per-user key, created with mode 0600 (its folder 0700) on first use.
  explicit SecretBox(std::filesystem::path key_file);

  // The key file in the user's data folder.
  static SecretBox for_current_user();

  Result<std::string> protect(std::string_view plain) const;

  // A value without the prefix is a plain value from an older file and comes back
  // unchanged; a protected value that cannot be decrypted (another user's key, a
  // damaged text) yields nothing.
  std::optional<std::string> reveal(std::string_view stored) const;

 private:
  std::filesystem::path key_file_;
};

}  // namespace vx::app
