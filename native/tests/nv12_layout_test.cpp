// Decoder pictures with padded rows and a padded luma plane come out packed, and a
// buffer too short for the layout it claims is refused rather than read past.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nv12_layout.hpp"

namespace vx::native {
namespace {

// A w x h NV12 picture in `layout`: luma byte (x, y) = 10 + y * w + x (mod 256), chroma
// byte = 200 + y * w + x, padding 0xEE.
std::vector<std::uint8_t> padded_picture(Nv12Layout l, std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> buffer(l.pitch * l.rows + l.pitch * (l.rows / 2), 0xEE);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      buffer[y * l.pitch + x] = std::uint8_t(10 + y * w + x);
    }
  }
  for (std::size_t y = 0; y < h / 2; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      buffer[l.pitch * l.rows + y * l.pitch + x] = std::uint8_t(200 + y * w + x);
    }
  }
  return buffer;
}

std::vector<std::uint8_t> packed_picture(std::size_t w, std::size_t h) {
  return padded_picture({w, h}, w, h);
}

TEST(Nv12Layout, PaddedPicturesComeOutPacked) {
  const struct {
    const char* what;
    std::uint32_t w, h;
    Nv12Layout layout;
  } cases[] = {
      {"packed", 8, 6, {8, 6}},
      {"padded rows", 8, 6, {16, 6}},
      {"padded luma plane (1088 for 1080)", 8, 6, {8, 8}},
      {"both", 6, 4, {32, 16}},
  };
  for (const auto& c : cases) {
    const auto buffer = padded_picture(c.layout, c.w, c.h);
    std::vector<std::uint8_t> scratch;
    const auto packed = pack_nv12(buffer, c.layout, c.w, c.h, scratch);
    EXPECT_EQ(std::vector<std::uint8_t>(packed.begin(), packed.end()), packed_picture(c.w, c.h))
        << c.what;
  }
}

TEST(Nv12Layout, ShortBuffersAndImpossibleLayoutsGiveNothing) {
  const Nv12Layout padded{16, 8};
  auto buffer = padded_picture(padded, 8, 6);
  // The last byte read is chroma row 2, column 7.
  buffer.resize(16 * 8 + 16 * 2 + 8);
  std::vector<std::uint8_t> scratch;
  EXPECT_FALSE(pack_nv12(buffer, padded, 8, 6, scratch).empty());
  buffer.pop_back();
  EXPECT_TRUE(pack_nv12(buffer, padded, 8, 6, scratch).empty());

  const auto packed = packed_picture(8, 6);
  EXPECT_TRUE(pack_nv12({packed.data(), packed.size() - 1}, {8, 6}, 8, 6, scratch).empty());
  EXPECT_TRUE(pack_nv12(packed, {4, 6}, 8, 6, scratch).empty()) << "pitch below the width";
  EXPECT_TRUE(pack_nv12(packed, {8, 4}, 8, 6, scratch).empty()) << "plane below the height";
}

}  // namespace
}  // namespace vx::native
