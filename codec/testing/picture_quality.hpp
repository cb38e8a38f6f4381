#pragma once
// How close a decoded picture comes to its source, for the codec tests and the
// benchmark.
#include <cstdint>
#include <span>
#include <vector>

#include "vx/core/error.hpp"

namespace vx::codec::testing {

// Peak signal-to-noise ratio in dB of two RGBA pictures over R, G and B (as far as
// the shorter reaches); 99 for pictures that are the same.
double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The BGRA source (stride width × 4) as a lossless codec would show it: the colour
// round trip alone, so a floor measures the codec's loss and not the conversion's.
Result<std::vector<std::uint8_t>> ideal_picture(std::span<const std::uint8_t> bgra,
                                                std::uint32_t width, std::uint32_t height);

}  // namespace vx::codec::testing
