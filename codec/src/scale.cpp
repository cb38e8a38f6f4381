/*
 * Shrinks a BGRA picture by area averaging in two passes. plan works out, for each output column
 * or row, which consecutive source pixels it covers and with what 12-bit weights; it keeps the
 * plan while the sizes stay the same. shrink first averages across each source row into 16-bit
 * values in rows_, then down those rows into the 8-bit output, summing in sums_. The weights of
 * each output pixel add up to exactly 4096, so a flat colour comes out unchanged.
 */
#include "vx/codec/scale.hpp"

#include <algorithm>

namespace vx::codec {
namespace {

constexpr std::uint32_t kWeightBits = 12;
constexpr std::uint32_t kWeightOne = 1u << kWeightBits;
// The rows shrunk across keep this many more bits than the picture's 8.
constexpr std::uint32_t kRowBits = 4;

}  // namespace

// For destination pixel i, first[i] is its first source pixel, and weights[begin[i]] up to
// weights[begin[i + 1]] are the weights of the source pixels it covers. With source 3 and
// destination 2, pixel 0 spans [0, 3) while each source pixel spans 2 units. Source 0 overlaps by
// 2, giving (2 × 4096 + 1) / 3 = 2731, and source 1 takes the rest, 1365.
void PictureShrinker::plan(Axis& axis, std::uint32_t source, std::uint32_t destination) {
  if (axis.source == source && axis.destination == destination) {
    return;
  }
  axis.source = source;
  axis.destination = destination;
  axis.first.assign(destination, 0);
  axis.begin.assign(std::size_t{destination} + 1, 0);
  axis.weights.clear();
  // In units of 1 / destination source pixels, destination pixel i covers
  // [i × source, (i + 1) × source), and source pixel k covers
  // [k × destination, (k + 1) × destination).
  const std::uint64_t s = source;
  const std::uint64_t d = destination;
  for (std::uint64_t i = 0; i < d; ++i) {
    const std::uint64_t from = i * s;
    const std::uint64_t to = from + s;
    const std::uint64_t k_first = from / d;
    const std::uint64_t k_last = (to - 1) / d;
    axis.first[i] = static_cast<std::uint32_t>(k_first);
    axis.begin[i] = static_cast<std::uint32_t>(axis.weights.size());
    std::uint32_t given = 0;
    for (std::uint64_t k = k_first; k <= k_last; ++k) {
      const std::uint64_t overlap = std::min(to, (k + 1) * d) - std::max(from, k * d);
      auto weight = static_cast<std::uint32_t>((overlap * kWeightOne + s / 2) / s);
      // The last weight takes what rounding left, so that a flat colour stays exact.
      if (k == k_last) {
        weight = kWeightOne - given;
      }
      given += weight;
      axis.weights.push_back(static_cast<std::uint16_t>(weight));
    }
  }
  axis.begin[d] = static_cast<std::uint32_t>(axis.weights.size());
}

bool PictureShrinker::shrink(std::span<const std::uint8_t> bgra, std::size_t stride,
                             std::uint32_t width, std::uint32_t height, std::uint32_t out_width,
                             std::uint32_t out_height, std::vector<std::uint8_t>& out) {
  // Only shrinking is done. An empty output, an output larger than the input in either direction,
  // a stride shorter than a row, or a buffer shorter than height rows returns false with out
  // untouched. The size check short-circuits before height − 1 is computed for height 0.
  if (out_width == 0 || out_height == 0 || out_width > width || out_height > height ||
      stride < std::size_t{width} * 4 ||
      bgra.size() < stride * (height - 1) + std::size_t{width} * 4) {
    return false;
  }
  // Plans are rebuilt only when a size changes, so successive frames of one size reuse them.
  plan(across_, width, out_width);
  plan(down_, height, out_height);
  const std::size_t row_values = std::size_t{out_width} * 4;
  // rows_ keeps every source row shrunk across: height × out_width × 4 values of 16 bits each.
  rows_.resize(row_values * height);
  out.resize(row_values * out_height);

  // Across: each source row into a row of out_width pixels, 16 × the value.
  constexpr std::uint32_t kAcrossShift = kWeightBits - kRowBits;
  // The across shift is 8. A sum of weight × value reaches at most 4096 × 255, and dropping 8 bits
  // keeps 16 × the value, at most 4080, which fits a uint16.
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = bgra.data() + stride * y;
    std::uint16_t* row = rows_.data() + row_values * y;
    for (std::uint32_t x = 0; x < out_width; ++x) {
      const std::uint8_t* pixel = in + std::size_t{across_.first[x]} * 4;
      std::uint32_t b = 0, g = 0, r = 0, a = 0;
      for (std::uint32_t t = across_.begin[x]; t < across_.begin[x + 1]; ++t, pixel += 4) {
        const std::uint32_t w = across_.weights[t];
        b += w * pixel[0];
        g += w * pixel[1];
        r += w * pixel[2];
        a += w * pixel[3];
      }
      constexpr std::uint32_t half = 1u << (kAcrossShift - 1);
      row[x * 4 + 0] = static_cast<std::uint16_t>((b + half) >> kAcrossShift);
      row[x * 4 + 1] = static_cast<std::uint16_t>((g + half) >> kAcrossShift);
      row[x * 4 + 2] = static_cast<std::uint16_t>((r + half) >> kAcrossShift);
      row[x * 4 + 3] = static_cast<std::uint16_t>((a + half) >> kAcrossShift);
    }
  }

  // Down: the shrunk rows each output row covers, weighted, back to 8 bits.
  constexpr std::uint32_t kDownShift = kWeightBits + kRowBits;
  // The down shift is 16. A value up to 4080 times weights summing to 4096 stays below 2^24 in a
  // uint32, and the shift removes both the weights and the 16× scale.
  sums_.resize(row_values);
  std::vector<std::uint32_t>& sums = sums_;
  for (std::uint32_t y = 0; y < out_height; ++y) {
    std::fill(sums.begin(), sums.end(), 0u);
    const std::uint16_t* row = rows_.data() + row_values * down_.first[y];
    for (std::uint32_t t = down_.begin[y]; t < down_.begin[y + 1]; ++t, row += row_values) {
      const std::uint32_t w = down_.weights[t];
      for (std::size_t i = 0; i < row_values; ++i) {
        sums[i] += w * row[i];
      }
    }
    std::uint8_t* to = out.data() + row_values * y;
    constexpr std::uint32_t half = 1u << (kDownShift - 1);
    for (std::size_t i = 0; i < row_values; ++i) {
      // At the top of the range the sum is 4080 × 4096 plus half, which shifts to 255; the clamp
      // keeps rounding within a byte.
      to[i] =
          static_cast<std::uint8_t>(std::min<std::uint32_t>((sums[i] + half) >> kDownShift, 255));
    }
  }
  return true;
}

}  // namespace vx::codec
