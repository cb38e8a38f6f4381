#pragma once
// The one cipher path of the media datagrams, split out so that it can be checked
// against published vectors with a chosen nonce and associated data.
#include <cstdint>
#include <span>
#include <vector>

#include "vx/net/error.hpp"
#include "vx/net/seal.hpp"

namespace vx::net::aead {

using Nonce = std::span<const std::uint8_t, kNonceSize>;

// Writes plaintext.size() + kTagSize bytes (ciphertext, then tag) to out.
NetResult<void> encrypt(std::span<const std::uint8_t, MediaKey::kSize> key, Nonce nonce,
                        std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                        std::uint8_t* out);

// sealed is ciphertext followed by the tag; writes sealed.size() - kTagSize bytes
// to out. False when the tag does not verify (out is then zeroed).
bool decrypt(std::span<const std::uint8_t, MediaKey::kSize> key, Nonce nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
             std::uint8_t* out);

// seal with the nonce's random half supplied by the caller.
NetResult<std::vector<std::uint8_t>> seal_with_nonce_tail(const MediaKey& key, MessageKind kind,
                                                          std::uint32_t sequence,
                                                          std::span<const std::uint8_t, 8> tail,
                                                          std::span<const std::uint8_t> payload);

}  // namespace vx::net::aead
