#pragma once
// Cryptographically secure random numbers: one generator per thread, created on
// first use and seeded from the operating system. Safe to call from any thread.
#include <cstdint>
#include <span>

namespace vx {

// Makes libsodium usable; every function of ours that needs it calls this first.
// Returns false only when the library cannot initialise (no entropy source).
bool crypto_init();

void random_bytes(std::span<std::uint8_t> out);
std::uint32_t random_u32();
std::uint64_t random_u64();

// Uniform in [0, upper) without modulo bias; upper must be at least 1.
std::uint32_t random_uniform(std::uint32_t upper);

}  // namespace vx
