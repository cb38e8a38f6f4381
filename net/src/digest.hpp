#pragma once
// The two digests TURN's long-term credentials need (RFC 5389 section 15.4), from
// the platform's own cryptography: libcrypto on Linux, CNG on Windows. Pure
// functions; safe from any thread.
#include <array>
#include <cstdint>
#include <span>

namespace vx::net::digest {

using Sha1 = std::array<std::uint8_t, 20>;
using Md5 = std::array<std::uint8_t, 16>;

Sha1 hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Md5 md5(std::span<const std::uint8_t> data);

}  // namespace vx::net::digest
