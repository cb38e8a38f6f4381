/*
 * Tests ImageHistory. add gives each captured image a serial and records the rows it read and the
 * rows its pointer covered. stale_rows then tells a reused buffer which rows it must copy again.
 * The cases show the result is the union of the held image's pointer rows with the read and
 * pointer rows of every later image. The held image's own read is left out. An unknown or too-old
 * serial gives nullopt, meaning the buffer takes everything.
 */
#include "image_history.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vx::capture::x11 {
namespace {

struct Image {
  RowSpan read;
  RowSpan pointer;
};

struct Case {
  const char* name;
  std::vector<Image> images;  // in the order read
  int held;                   // index of the image the buffer holds; -1: a new buffer
  std::optional<RowSpan> stale;
};

TEST(ImageHistory, RowsABufferMustTakeAgain) {
  const std::vector<Case> cases = {
      {"new buffer takes everything", {{{0, 1080}, {}}}, -1, std::nullopt},
      {"the image just before: its pointer, the new read and the new pointer",
       {{{0, 1080}, {500, 520}}, {{100, 130}, {600, 620}}},
       0,
       RowSpan{100, 620}},
      {"a pointer that only moved needs no read",
       {{{0, 1080}, {500, 520}}, {{}, {510, 530}}},
       0,
       RowSpan{500, 530}},
      {"reads of the images it missed count",
       {{{0, 1080}, {}}, {{100, 110}, {}}, {{300, 310}, {}}, {{200, 205}, {}}},
       1,
       RowSpan{200, 310}},
      {"its own read does not",
       {{{0, 1080}, {}}, {{100, 110}, {}}, {{300, 310}, {}}},
       1,
       RowSpan{300, 310}},
      {"nothing changed but the image is new", {{{0, 1080}, {}}, {{}, {}}}, 0, RowSpan{}},
      {"an image no longer kept takes everything",
       {{{0, 1080}, {}},
        {{1, 2}, {}},
        {{1, 2}, {}},
        {{1, 2}, {}},
        {{1, 2}, {}},
        {{1, 2}, {}},
        {{1, 2}, {}},
        {{1, 2}, {}},
        {{1, 2}, {}},
        {{1, 2}, {}}},
       0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageHistory history;
    std::vector<std::uint64_t> serials;
    for (const Image& image : c.images) serials.push_back(history.add(image.read, image.pointer));
    // Index -1 maps to serial 0, which the test uses for a buffer that holds no image yet.
    const std::uint64_t held = c.held < 0 ? 0 : serials[static_cast<std::size_t>(c.held)];
    const auto stale = history.stale_rows(held);
    ASSERT_EQ(stale.has_value(), c.stale.has_value());
    // An expected empty span is checked with empty() rather than equality, so an empty result
    // passes whatever its bounds.
    if (stale && !c.stale->empty()) {
      EXPECT_EQ(*stale, *c.stale);
    } else if (stale) {
      EXPECT_TRUE(stale->empty());
    }
  }
}

// This only passes if serials differ across histories: the other history's serial must not match
// any image of this one.
TEST(ImageHistory, AnotherCapturesSerialIsUnknown) {
  ImageHistory one;
  ImageHistory other;
  const std::uint64_t from_other = other.add({0, 10}, {});
  one.add({0, 10}, {});
  one.add({2, 3}, {});
  EXPECT_FALSE(one.stale_rows(from_other).has_value());
}

}  // namespace
}  // namespace vx::capture::x11
