#pragma once
// Colour conversions between the desktop's BGRA, the codecs' YUV 4:2:0 and the
// viewer's RGBA, all with the limited-range BT.601 of colour_matrix.hpp. Integer
// arithmetic only, so every CPU and compiler gives the same bytes. All functions are pure and may
// run on any thread; the fastest kernel variant the CPU supports is picked once per process.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vx/core/error.hpp"

namespace vx::codec {

// Size in bytes of a w x h I420 picture (Y, then U, then V, each tightly packed).
constexpr std::size_t i420_size(std::uint32_t width, std::uint32_t height) {
  const std::size_t luma = std::size_t{width} * height;
  return luma + 2 * (luma / 4);
}

// BGRA (row stride `stride` bytes, alpha ignored) to a newly allocated I420 picture.
// Chroma is sampled from the top-left pixel of each 2 x 2 block.
// Errors: "I420 needs even width and height", "buffer too small".
Result<std::vector<std::uint8_t>> bgra_to_i420(std::span<const std::uint8_t> bgra,
                                               std::uint32_t width, std::uint32_t height,
                                               std::size_t stride);

// As bgra_to_i420, into a caller's buffer of exactly i420_size(width, height) bytes, so
// a per-frame caller can reuse one allocation. A wrong-sized `out` is "buffer too small".
Result<void> bgra_to_i420_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                               std::uint32_t height, std::size_t stride,
                               std::span<std::uint8_t> out);

// Rows [first, end) of a picture.
struct RowBand {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
};

// As bgra_to_i420_into, for only the rows in `rows` (widened to whole 2 x 2 blocks and
// cut to the picture); the rest of `out` is left as it is. For a caller that knows
// the picture `out` was converted from differs from `bgra` only there.
Result<void> bgra_to_i420_rows_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                    std::uint32_t height, std::size_t stride, RowBand rows,
                                    std::span<std::uint8_t> out);

// BGRA to NV12 with the chroma of each 2 x 2 block averaged. Preconditions (checked
// by the caller): stride >= 4 * width, bgra holds height * stride bytes, out holds at
// least width * height * 3 / 2 bytes.
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::span<std::uint8_t> out);

// NV12 (row pitch = width, chroma right after width * height luma bytes) to tightly
// packed RGBA. Preconditions: nv12 holds width * height * 3 / 2 bytes, out holds
// width * height * 4 bytes.
void nv12_to_rgba(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out);

// A borrowed I420 picture whose planes may be padded (as a decoder hands them out).
struct I420View {
  std::span<const std::uint8_t> y, u, v;
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// I420 to tightly packed RGBA, by the same equations as nv12_to_rgba. Refuses an output that is
// not exactly width * height * 4 bytes ("rgba buffer size mismatch") and planes too
// small for their strides ("I420 planes too small").
Result<void> i420_to_rgba(const I420View& picture, std::span<std::uint8_t> out);

// The planes an RGBA picture was last converted from (Y, then U, then V, tightly
// packed), kept beside it so that the next picture converts only what changed.
struct I420Snapshot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> planes;
};

// As i420_to_rgba, into an `out` that already shows `converted_from`: only the 64 x 64
// tiles whose planes differ are converted, and `converted_from` then holds `picture`.
// A desktop picture mostly repeats the last one, and comparing 1.5 bytes a pixel costs
// far less than converting them into 4. A snapshot of another size converts everything.
// Answers how many tiles were converted; refuses what i420_to_rgba refuses.
Result<std::size_t> i420_to_rgba_changed(const I420View& picture, I420Snapshot& converted_from,
                                         std::span<std::uint8_t> out);

}  // namespace vx::codec
