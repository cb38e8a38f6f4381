/*
 * Derives every secret value the server stores or hands out. Account passwords go through
 * libsodium Argon2id. Random tokens are hashed with unkeyed BLAKE2b and connection passwords with
 * BLAKE2b keyed by the 32-byte server key, which is read from or created in a key file. TURN
 * credentials use OpenSSL HMAC-SHA1.
 */
#include "secrets.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>
#include <vector>

#include "vx/core/base64.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"
#include "vx/core/text.hpp"

namespace vx::server {
namespace {

// Fixed 32-byte output, so every digest is 64 hex digits. An empty key gives the unkeyed hash that
// token_digest uses.
std::string blake2b_hex(std::string_view data, std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), key.empty() ? nullptr : key.data(), key.size());
  return to_hex(out);
}

// Closes the descriptor on every return path of load_or_create_key, including the error ones.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> hash_password(std::string_view password, const PasswordCost& cost) {
  crypto_init();
  std::array<char, crypto_pwhash_STRBYTES> out{};
  // The encoded result carries algorithm, cost and salt, so verify_password needs no PasswordCost
  // and old hashes still verify after the cost changes.
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), cost.ops, cost.mem_bytes,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail("password hashing ran out of memory");
  }
  return std::string(out.data());
}

bool verify_password(const std::string& stored_hash, std::string_view password) {
  crypto_init();
  return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

std::string new_token() {
  std::array<std::uint8_t, 32> bytes{};
  random_bytes(bytes);
  auto text = to_hex(bytes);
  // Only the hex text leaves; the raw random bytes are wiped.
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

std::string token_digest(std::string_view token) { return blake2b_hex(token, {}); }

std::string connect_password_digest(const ServerKey& key, std::string_view device_id,
                                    std::string_view password) {
  std::string input;
  input.reserve(device_id.size() + 1 + password.size());
  // The newline separates id and password, binding the digest to the device. The same password on
  // two devices gives different digests.
  input.append(device_id).push_back('\n');
  input.append(password);
  auto digest = blake2b_hex(input, key);
  sodium_memzero(input.data(), input.size());
  return digest;
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An existing but unreadable file makes the ifstream fail; the O_EXCL create then fails too and
// returns an error instead of replacing the key.
Result<ServerKey> load_or_create_key(const std::string& path) {
  crypto_init();
  std::ifstream in(path);
  if (in) {
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    auto bytes = from_hex(text);
    if (!bytes || bytes->size() != 32) {
      return fail(fill("key file {} must hold 64 hex digits", path));
    }
    ServerKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  ServerKey key{};
  random_bytes(key);
  // O_EXCL never overwrites a file that appeared after the read attempt. fsync makes the key
  // durable before digests made with it are stored.
  FdCloser f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (f.fd < 0) return fail(fill("cannot create key file {}: {}", path, std::strerror(errno)));
  const std::string text = to_hex(key) + "\n";
  if (::write(f.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(f.fd) != 0) {
    return fail(fill("cannot write key file {}: {}", path, std::strerror(errno)));
  }
  return key;
}

TurnCredentials turn_rest_credentials(std::string_view secret, std::string_view user_id,
                                      std::int64_t expiry_unix_s) {
  TurnCredentials c;
  // Example: expiry 100 and user u1 give user "100:u1". HMAC sets len to the SHA-1 length, and
  // only those bytes are encoded.
  c.user = fmt::format("{}:{}", expiry_unix_s, user_id);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(c.user.data()), c.user.size(), mac.data(), &len);
  c.pass = to_base64(std::span<const std::uint8_t>(mac.data(), len));
  return c;
}

}  // namespace vx::server
