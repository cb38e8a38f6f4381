#include "vx/codec/yuv.hpp"

#include <cassert>

#include "yuv_kernels.hpp"

namespace vx::codec {

Result<void> bgra_to_i420_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                               std::uint32_t height, std::size_t stride,
                               std::span<std::uint8_t> out) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return fail("I420 needs even width and height");
  }
  // Dividing instead of multiplying keeps a huge height or stride from wrapping.
  if (stride / 4 < width || bgra.size() / stride < height ||
      out.size() != i420_size(width, height)) {
    return fail("buffer too small");
  }
  const std::size_t luma = std::size_t{width} * height;
  std::uint8_t* y = out.data();
  kernels::best().bgra_to_i420(bgra.data(), stride, width, height, y, y + luma,
                               y + luma + luma / 4);
  return {};
}

Result<std::vector<std::uint8_t>> bgra_to_i420(std::span<const std::uint8_t> bgra,
                                               std::uint32_t width, std::uint32_t height,
                                               std::size_t stride) {
  // The checks come first so that a refused size allocates nothing.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return fail("I420 needs even width and height");
  }
  if (stride / 4 < width || bgra.size() / stride < height) {
    return fail("buffer too small");
  }
  std::vector<std::uint8_t> out(i420_size(width, height));
  if (auto done = bgra_to_i420_into(bgra, width, height, stride, out); !done) {
    return std::unexpected(done.error());
  }
  return out;
}

void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::span<std::uint8_t> out) {
  const std::size_t luma = std::size_t{width} * height;
  assert(stride / 4 >= width && (height == 0 || bgra.size() / stride >= height));
  assert(out.size() >= luma + luma / 2);
  if (luma == 0) {
    return;
  }
  kernels::best().bgra_to_nv12(bgra.data(), stride, width, height, out.data());
}

void nv12_to_rgba(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out) {
  const std::size_t luma = std::size_t{width} * height;
  assert(width % 2 == 0 && height % 2 == 0);
  assert(nv12.size() >= luma + luma / 2 && out.size() >= luma * 4);
  if (luma == 0) {
    return;
  }
  kernels::best().nv12_to_rgba(nv12.data(), nv12.data() + luma, width, height, out.data());
}

namespace {

// Bytes a plane of `rows` rows of `row_bytes` each needs at a given stride.
bool plane_fits(std::span<const std::uint8_t> plane, std::size_t stride, std::size_t row_bytes,
                std::size_t rows) {
  if (rows == 0) {
    return true;
  }
  if (stride < row_bytes || plane.size() < row_bytes) {
    return false;
  }
  return (plane.size() - row_bytes) / stride >= rows - 1;
}

}  // namespace

Result<void> i420_to_rgba(const I420View& p, std::span<std::uint8_t> out) {
  const std::size_t luma = std::size_t{p.width} * p.height;
  if (out.size() != luma * 4) {
    return fail("rgba buffer size mismatch");
  }
  const std::size_t chroma_width = (std::size_t{p.width} + 1) / 2;
  const std::size_t chroma_rows = (std::size_t{p.height} + 1) / 2;
  if (!plane_fits(p.y, p.y_stride, p.width, p.height) ||
      !plane_fits(p.u, p.uv_stride, chroma_width, chroma_rows) ||
      !plane_fits(p.v, p.uv_stride, chroma_width, chroma_rows)) {
    return fail("I420 planes too small");
  }
  if (luma == 0) {
    return {};
  }
  kernels::best().i420_to_rgba(p.y.data(), p.y_stride, p.u.data(), p.v.data(), p.uv_stride, p.width,
                               p.height, out.data());
  return {};
}

}  // namespace vx::codec
