#pragma once
// Everything the server does with secrets: account password hashing, bearer and
// device tokens, keyed digests of connection passwords, the server key file and
// TURN REST credentials. Pure functions; safe on any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vx/core/error.hpp"

namespace vx::server {

using ServerKey = std::array<std::uint8_t, 32>;

// Argon2id cost. The defaults are libsodium's "interactive" limits: about 60-100 ms
// and 64 MiB per hash here, which keeps a login quick while making each guess of
// a stolen hash expensive.
struct PasswordCost {
  unsigned long long ops = 2;
  std::size_t mem_bytes = 64u << 20;
};

Result<std::string> hash_password(std::string_view password, const PasswordCost& cost);
bool verify_password(const std::string& stored_hash, std::string_view password);

// 256 random bits as 64 lower-case hex digits.
std::string new_token();
// Tokens carry 256 bits of entropy, so a fast unkeyed hash is enough to make a
// stolen database useless for authenticating; it also serves as the lookup key.
std::string token_digest(std::string_view token);

// Connection passwords have only 40 bits of entropy, so they are hashed under the
// server key (a leaked database alone does not allow an offline search) and bound
// to the device they belong to.
std::string connect_password_digest(const ServerKey& key, std::string_view device_id,
                                    std::string_view password);

// Equal length and equal bytes, in time independent of where they differ.
bool same_digest(std::string_view a, std::string_view b);

// Reads the 64-hex-digit key at path, or creates the file (mode 0600) with a new
// random key when it does not exist.
Result<ServerKey> load_or_create_key(const std::string& path);

struct TurnCredentials {
  std::string user;
  std::string pass;
};

// The TURN REST form that coturn checks with use-auth-secret: the user name is
// "expiry:user_id" and the password base64(HMAC-SHA1(secret, user name)).
TurnCredentials turn_rest_credentials(std::string_view secret, std::string_view user_id,
                                      std::int64_t expiry_unix_s);

}  // namespace vx::server
