#pragma once
// Smaller pictures for a narrow link: a BGRA image shrunk by averaging the source
// pixels each destination pixel covers, in proportion to the part it covers (an area
// filter), so that text and thin lines fade rather than vanish or shimmer.
//
// A PictureShrinker keeps its weights and its intermediate rows between calls, so a
// stream of pictures of one size allocates once. Owned and used by one thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx::codec {

class PictureShrinker {
 public:
  // Writes the `width` × `height` BGRA image (rows `stride` bytes apart) shrunk to
  // `out_width` × `out_height` into `out`, rows `out_width` × 4 bytes apart. The
  // output must not be larger than the input on either side, nor empty; false (and
  // `out` untouched) otherwise, or when a buffer is too short.
  bool shrink(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width,
              std::uint32_t height, std::uint32_t out_width, std::uint32_t out_height,
              std::vector<std::uint8_t>& out);

 private:
  // For each destination pixel i along one axis: its first source pixel first[i],
  // and the weights (summing to 4096) of the source pixels from there on,
  // weights[begin[i]] up to weights[begin[i + 1]].
  struct Axis {
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> begin;
    std::vector<std::uint16_t> weights;
  };
  static void plan(Axis& axis, std::uint32_t source, std::uint32_t destination);

  Axis across_;
  Axis down_;
  std::vector<std::uint16_t> rows_;  // the source rows, shrunk across; 16 × the value
  std::vector<std::uint32_t> sums_;  // one output row's weighted sums
};

}  // namespace vx::codec
