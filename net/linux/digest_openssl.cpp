/*
 * HMAC-SHA1 and MD5 through OpenSSL's one-shot calls, each writing its digest straight into a
 * fixed-size array returned by value, with key and data read in place.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "digest.hpp"

namespace vx::net::digest {

Sha1 hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha1 out{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  return out;
}

Md5 md5(std::span<const std::uint8_t> data) {
  Md5 out{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_md5(), nullptr);
  return out;
}

}  // namespace vx::net::digest
