/*
 * Converts BGRA captures into I420 or NV12, and decoded I420 or NV12 back into RGBA. Each function
 * checks buffer sizes first and leaves the per-pixel loops to the table that kernels::best()
 * picks. The I420 path can convert just a band of rows into an existing picture.
 * i420_to_rgba_changed keeps a packed copy of the last planes in an I420Snapshot, so that only the
 * 64-pixel tiles whose Y, U or V bytes differ are converted and copied again.
 */
#include "vx/codec/yuv.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "yuv_kernels.hpp"

namespace vx::codec {

Result<void> bgra_to_i420_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                               std::uint32_t height, std::size_t stride,
                               std::span<std::uint8_t> out) {
  // The whole picture is passed as a band from row 0 to height.
  return bgra_to_i420_rows_into(bgra, width, height, stride, RowBand{0, height}, out);
}

Result<void> bgra_to_i420_rows_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                    std::uint32_t height, std::size_t stride, RowBand rows,
                                    std::span<std::uint8_t> out) {
  // Even sides let each chroma sample cover exactly a 2 x 2 block of luma.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return fail("I420 needs even width and height");
  }
  // Dividing instead of multiplying keeps a huge height or stride from wrapping.
  if (stride / 4 < width || bgra.size() / stride < height ||
      out.size() != i420_size(width, height)) {
    return fail("buffer too small");
  }
  // The band is widened to whole row pairs, because each chroma row belongs to two luma rows: rows
  // {3, 7} become [2, 8), capped at height. A band that starts at or past height ends up empty.
  const std::uint32_t first = std::min(rows.first, height) & ~1u;
  const std::uint32_t end = std::min(rows.end + (rows.end & 1u), height);
  if (end <= first) {
    return {};
  }
  // The buffer holds a Y plane of width x height bytes, then U and V planes of a quarter of that
  // each.
  const std::size_t luma = std::size_t{width} * height;
  const std::size_t chroma_row = width / 2;
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + luma / 4;
  // Chroma row first / 2 is where the band starts in U and V; first is even, so no chroma row is
  // skipped.
  const std::size_t chroma_from = std::size_t{first / 2} * chroma_row;
  // The kernel sees only the band: the source and Y pointers start at row first, and it converts
  // end - first rows.
  kernels::best().bgra_to_i420(bgra.data() + std::size_t{first} * stride, stride, width,
                               end - first, y + std::size_t{first} * width, u + chroma_from,
                               v + chroma_from);
  return {};
}

Result<std::vector<std::uint8_t>> bgra_to_i420(std::span<const std::uint8_t> bgra,
                                               std::uint32_t width, std::uint32_t height,
                                               std::size_t stride) {
  // The checks come first so that a refused size allocates nothing.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return fail("I420 needs even width and height");
  }
  // These repeat the checks of bgra_to_i420_rows_into except the output size, which the allocation
  // below meets.
  if (stride / 4 < width || bgra.size() / stride < height) {
    return fail("buffer too small");
  }
  std::vector<std::uint8_t> out(i420_size(width, height));
  if (auto done = bgra_to_i420_into(bgra, width, height, stride, out); !done) {
    return std::unexpected(done.error());
  }
  return out;
}

// Sizes are checked only by assert, so a release build relies on the caller. out needs a Y plane
// of width x height bytes followed by half that again for interleaved chroma.
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::span<std::uint8_t> out) {
  const std::size_t luma = std::size_t{width} * height;
  assert(stride / 4 >= width && (height == 0 || bgra.size() / stride >= height));
  assert(out.size() >= luma + luma / 2);
  // An empty picture has nothing to convert and never reaches the kernel.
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
  // The chroma plane starts right after luma; out receives 4 bytes per pixel, packed at width.
  kernels::best().nv12_to_rgba(nv12.data(), nv12.data() + luma, width, height, out.data());
}

namespace {

// Bytes a plane of `rows` rows of `row_bytes` each needs at a given stride.
bool plane_fits(std::span<const std::uint8_t> plane, std::size_t stride, std::size_t row_bytes,
                std::size_t rows) {
  // Zero rows fit any plane, even an empty one.
  if (rows == 0) {
    return true;
  }
  if (stride < row_bytes || plane.size() < row_bytes) {
    return false;
  }
  // Only the last row may stop short of a full stride: 3 rows of 8 bytes at stride 10 need 2 x 10
  // + 8 = 28 bytes, so 28 bytes fit and 27 do not.
  return (plane.size() - row_bytes) / stride >= rows - 1;
}

Result<void> check_i420(const I420View& p, std::span<const std::uint8_t> out) {
  const std::size_t luma = std::size_t{p.width} * p.height;
  // The RGBA buffer must be exactly 4 bytes per pixel.
  if (out.size() != luma * 4) {
    return fail("rgba buffer size mismatch");
  }
  // Chroma sizes round up, so odd sides are accepted here, unlike on the BGRA side.
  const std::size_t chroma_width = (std::size_t{p.width} + 1) / 2;
  const std::size_t chroma_rows = (std::size_t{p.height} + 1) / 2;
  if (!plane_fits(p.y, p.y_stride, p.width, p.height) ||
      !plane_fits(p.u, p.uv_stride, chroma_width, chroma_rows) ||
      !plane_fits(p.v, p.uv_stride, chroma_width, chroma_rows)) {
    return fail("I420 planes too small");
  }
  return {};
}

// Tile side in luma pixels; chroma tiles are half as wide.
constexpr std::uint32_t kTile = 64;

// One plane of a picture beside its copy in the snapshot (tightly packed rows).
struct PlanePair {
  const std::uint8_t* now;
  std::size_t now_stride;
  // Rows in the snapshot are packed at width bytes, unlike the live plane, which uses now_stride.
  std::uint8_t* kept;
  std::size_t width;   // bytes a row
  std::uint32_t tile;  // bytes of a tile's row in this plane

  // Marks the tile columns whose part of rows [top, bottom) differs, counting them in
  // `found`. A whole row is compared first: most rows of a desktop picture repeat, and
  // one long comparison costs far less than one per tile.
  void mark(std::size_t top, std::size_t bottom, std::vector<std::uint8_t>& changed,
            std::size_t& found) const {
    // Rows stop being scanned once found equals the number of tile columns, since every tile is
    // then marked.
    for (std::size_t r = top; r < bottom && found < changed.size(); ++r) {
      const std::uint8_t* a = now + r * now_stride;
      const std::uint8_t* b = kept + r * width;
      if (std::memcmp(a, b, width) == 0) {
        continue;
      }
      for (std::size_t c = 0; c < changed.size(); ++c) {
        const std::size_t from = c * tile;
        // Tiles already marked are not compared again, and the last tile's comparison is cut to
        // the bytes left in the row.
        if (!changed[c] &&
            std::memcmp(a + from, b + from, std::min<std::size_t>(tile, width - from)) != 0) {
          changed[c] = 1;
          ++found;
        }
      }
    }
  }
  // Copies columns [x0, x1) of rows [top, bottom) into the snapshot.
  void keep(std::size_t x0, std::size_t x1, std::size_t top, std::size_t bottom) const {
    for (std::size_t r = top; r < bottom; ++r) {
      // Column offsets are bytes within this plane's rows, so chroma callers pass halved values.
      std::memcpy(kept + r * width + x0, now + r * now_stride + x0, x1 - x0);
    }
  }
};

}  // namespace

Result<void> i420_to_rgba(const I420View& p, std::span<std::uint8_t> out) {
  if (auto fits = check_i420(p, out); !fits) {
    return fits;
  }
  // Reached only for a zero side, because check_i420 required out to be exactly 4 bytes per pixel.
  if (out.empty()) {
    return {};
  }
  kernels::best().i420_to_rgba(p.y.data(), p.y_stride, p.u.data(), p.v.data(), p.uv_stride, p.width,
                               p.height, out.data());
  return {};
}

Result<std::size_t> i420_to_rgba_changed(const I420View& p, I420Snapshot& from,
                                         std::span<std::uint8_t> out) {
  if (auto fits = check_i420(p, out); !fits) {
    return std::unexpected(fits.error());
  }
  // The snapshot is laid out as packed Y, then U, then V, with each chroma plane holding chroma
  // bytes.
  const std::size_t luma = std::size_t{p.width} * p.height;
  const std::size_t chroma_width = (std::size_t{p.width} + 1) / 2;
  const std::size_t chroma = chroma_width * ((std::size_t{p.height} + 1) / 2);
  // A snapshot of another size cannot be compared, so every tile is treated as changed and the
  // snapshot is resized and refilled.
  const bool whole =
      from.width != p.width || from.height != p.height || from.planes.size() != luma + 2 * chroma;
  if (whole) {
    from.width = p.width;
    from.height = p.height;
    from.planes.resize(luma + 2 * chroma);
  }
  std::uint8_t* kept = from.planes.data();
  const PlanePair y{p.y.data(), p.y_stride, kept, p.width, kTile};
  const PlanePair u{p.u.data(), p.uv_stride, kept + luma, chroma_width, kTile / 2};
  const PlanePair v{p.v.data(), p.uv_stride, kept + luma + chroma, chroma_width, kTile / 2};
  const auto& kernel = kernels::best();
  // One flag per 64-pixel tile column, reused for each band of 64 rows.
  std::vector<std::uint8_t> changed((p.width + kTile - 1) / kTile);
  std::size_t converted = 0;
  // Example: a first 1920 x 1080 call has 30 tile columns and 17 bands, the last one 56 rows high,
  // so it converts every tile and returns 510.
  for (std::uint32_t y0 = 0; y0 < p.height; y0 += kTile) {
    const std::uint32_t y1 = std::min(y0 + kTile, p.height);
    // The chroma rows of the band, rounded up so an odd last luma row keeps its chroma row.
    const std::size_t c0 = y0 / 2, c1 = (std::size_t{y1} + 1) / 2;
    std::fill(changed.begin(), changed.end(), whole ? 1 : 0);
    if (!whole) {
      std::size_t found = 0;  // once every tile of the band changed, nothing is left to compare
      y.mark(y0, y1, changed, found);
      u.mark(c0, c1, changed, found);
      v.mark(c0, c1, changed, found);
    }
    for (std::size_t first = 0; first < changed.size();) {
      if (!changed[first]) {
        ++first;
        continue;
      }
      // Neighbouring changed tiles are converted as one run.
      std::size_t last = first;
      while (last < changed.size() && changed[last]) {
        ++last;
      }
      const std::uint32_t x0 = static_cast<std::uint32_t>(first) * kTile;
      const std::uint32_t x1 = std::min(static_cast<std::uint32_t>(last) * kTile, p.width);
      // Rows are converted one at a time because the kernel packs its output at the width it is
      // given; each luma row r reads chroma row r / 2.
      for (std::size_t r = y0; r < y1; ++r) {
        kernel.i420_to_rgba(p.y.data() + r * p.y_stride + x0, p.y_stride,
                            p.u.data() + (r / 2) * p.uv_stride + x0 / 2,
                            p.v.data() + (r / 2) * p.uv_stride + x0 / 2, p.uv_stride, x1 - x0, 1,
                            out.data() + (r * p.width + x0) * 4);
      }
      y.keep(x0, x1, y0, y1);
      // Chroma columns are halved, rounding the end up for an odd width.
      u.keep(x0 / 2, (std::size_t{x1} + 1) / 2, c0, c1);
      v.keep(x0 / 2, (std::size_t{x1} + 1) / 2, c0, c1);
      converted += last - first;
      first = last;
    }
  }
  // The count is of tiles converted over all bands, not pixels; it is zero when no tile differed.
  return converted;
}

}  // namespace vx::codec
