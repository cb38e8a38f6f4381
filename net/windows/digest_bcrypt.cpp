#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it relies on.
#include <bcrypt.h>

#include <memory>
#include <type_traits>

#include "digest.hpp"

namespace vx::net::digest {
namespace {

struct AlgorithmClose {
  void operator()(BCRYPT_ALG_HANDLE h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashClose {
  void operator()(BCRYPT_HASH_HANDLE h) const { BCryptDestroyHash(h); }
};
using Algorithm = std::unique_ptr<std::remove_pointer_t<BCRYPT_ALG_HANDLE>, AlgorithmClose>;
using Hash = std::unique_ptr<std::remove_pointer_t<BCRYPT_HASH_HANDLE>, HashClose>;

// CNG cannot fail for these built-in algorithms short of a broken system; a digest
// that could not be made stays all zeros, which no server accepts, so the exchange
// fails as an authentication error rather than going on with a wrong key.
template <std::size_t N>
std::array<std::uint8_t, N> compute(LPCWSTR algorithm, ULONG flags,
                                    std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  BCRYPT_ALG_HANDLE raw_algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&raw_algorithm, algorithm, nullptr, flags))) {
    return out;
  }
  Algorithm provider(raw_algorithm);
  BCRYPT_HASH_HANDLE raw_hash = nullptr;
  auto* key_bytes = const_cast<PUCHAR>(key.data());
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider.get(), &raw_hash, nullptr, 0, key_bytes,
                                       static_cast<ULONG>(key.size()), 0))) {
    return out;
  }
  Hash hash(raw_hash);
  if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), const_cast<PUCHAR>(data.data()),
                                     static_cast<ULONG>(data.size()), 0)) ||
      !BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), out.data(), static_cast<ULONG>(N), 0))) {
    out.fill(0);
  }
  return out;
}

}  // namespace

Sha1 hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return compute<20>(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, key, data);
}

Md5 md5(std::span<const std::uint8_t> data) {
  return compute<16>(BCRYPT_MD5_ALGORITHM, 0, {}, data);
}

}  // namespace vx::net::digest
