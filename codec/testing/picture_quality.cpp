/*
 * Scores decoded pictures against their source: PSNR over the colour bytes, and a reference
 * picture made by a BGRA to I420 to RGBA round trip.
 */
#include "picture_quality.hpp"

#include <cmath>

#include "vx/codec/yuv.hpp"

namespace vx::codec::testing {

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // The fourth byte of each pixel is skipped.
    if (i % 4 == 3) {
      continue;
    }
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  // Identical colour bytes give 99 instead of dividing by zero.
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

Result<std::vector<std::uint8_t>> ideal_picture(std::span<const std::uint8_t> bgra,
                                                std::uint32_t width, std::uint32_t height) {
  auto i420 = bgra_to_i420(bgra, width, height, std::size_t{width} * 4);
  if (!i420) {
    return std::unexpected(i420.error());
  }
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  const std::size_t luma = std::size_t{width} * height;
  const std::span<const std::uint8_t> p(*i420);
  // Y is the first width x height bytes, U the next quarter of that, and V the rest, with a chroma
  // stride of width / 2.
  auto shown = i420_to_rgba({p.first(luma), p.subspan(luma, luma / 4), p.subspan(luma + luma / 4),
                             width, width / 2, width, height},
                            rgba);
  if (!shown) {
    return std::unexpected(shown.error());
  }
  return rgba;
}

}  // namespace vx::codec::testing
