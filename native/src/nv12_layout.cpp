/*
 * Repacks a padded NV12 picture to pitch = width, returning the input span itself or a copy built
 * in the caller's scratch vector.
 */
#include "nv12_layout.hpp"

#include <algorithm>

namespace vx::native {

std::span<const std::uint8_t> pack_nv12(std::span<const std::uint8_t> buffer, Nv12Layout l,
                                        std::uint32_t width, std::uint32_t height,
                                        std::vector<std::uint8_t>& scratch) {
  const std::size_t w = width, h = height;
  // A height below 2 is refused because h / 2 - 1 in the size check would wrap.
  if (w == 0 || h < 2 || l.pitch < w || l.rows < h) {
    return {};
  }
  // The last byte read: the end of the last chroma row's picture part.
  const std::size_t needed = l.pitch * l.rows + l.pitch * (h / 2 - 1) + w;
  // For example, 1920 x 1080 at pitch 2048 with 1088 rows needs 2048 * 1088 + 2048 * 539 + 1920 =
  // 3,334,016 bytes.
  if (buffer.size() < needed) {
    return {};
  }
  if (l.pitch == w && l.rows == h) {
    return buffer.first(w * h * 3 / 2);
  }
  scratch.resize(w * h * 3 / 2);
  for (std::size_t y = 0; y < h; ++y) {
    std::copy_n(buffer.data() + y * l.pitch, w, scratch.data() + y * w);
  }
  const std::uint8_t* chroma = buffer.data() + l.pitch * l.rows;
  for (std::size_t y = 0; y < h / 2; ++y) {
    std::copy_n(chroma + y * l.pitch, w, scratch.data() + w * h + y * w);
  }
  return scratch;
}

}  // namespace vx::native
