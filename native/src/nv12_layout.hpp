#pragma once
// Decoders hand out NV12 pictures laid out for their own convenience: rows padded to an
// aligned pitch, and the chroma plane after a luma plane of aligned height (1088 rows
// for a 1080-row picture). The colour conversion wants them packed. Pure; any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx::native {

struct Nv12Layout {
  std::size_t pitch = 0;  // bytes from one row to the next, in both planes
  std::size_t rows = 0;   // luma rows before the chroma plane starts
};

// The width x height picture of `buffer` packed (pitch = width, chroma right after the
// luma): `buffer` itself when it is packed already, else a copy in `scratch`. Empty when
// the layout is smaller than the picture or the buffer too short for it: a short
// buffer is never read past.
std::span<const std::uint8_t> pack_nv12(std::span<const std::uint8_t> buffer, Nv12Layout layout,
                                        std::uint32_t width, std::uint32_t height,
                                        std::vector<std::uint8_t>& scratch);

}  // namespace vx::native
