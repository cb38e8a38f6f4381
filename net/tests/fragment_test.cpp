/*
 * Checks how video frames and clipboard texts are split into numbered fragments and put back
 * together. Each video fragment starts with an 18-byte header (width, height, frame id, index,
 * count, codec, reserved). Each clipboard fragment starts with a 9-byte header (clip id, index,
 * count, format). The assemblers collect one id at a time, return the whole frame or text once
 * every index has arrived, and lose it when a fragment of another id comes. Refused fragments
 * leave the collection in flight alone, and an id that has already completed starts a fresh
 * collection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vx/net/fragment.hpp"

namespace vx::net {
namespace {

// Seeded, so every run yields the same bytes and therefore the same fragment split.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Views the string's characters as bytes without copying, so the view is only valid while the
// string lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A hand-made video fragment: id, index and count as given, width 640, one payload byte.
std::vector<std::uint8_t> video_frag(std::uint32_t id, std::uint16_t index, std::uint16_t count,
                                     std::uint8_t payload = 0xEE, std::uint32_t width = 640) {
  std::vector<std::uint8_t> f{
      static_cast<std::uint8_t>(width >> 24),
      static_cast<std::uint8_t>(width >> 16),
      static_cast<std::uint8_t>(width >> 8),
      static_cast<std::uint8_t>(width),  // width
      0,
      0,
      0x01,
      0xE0,  // height 480
      static_cast<std::uint8_t>(id >> 24),
      static_cast<std::uint8_t>(id >> 16),
      static_cast<std::uint8_t>(id >> 8),
      static_cast<std::uint8_t>(id),  // frame id
      static_cast<std::uint8_t>(index >> 8),
      static_cast<std::uint8_t>(index),
      static_cast<std::uint8_t>(count >> 8),
      static_cast<std::uint8_t>(count),
      1,  // H.264
      0,  // reserved
  };
  f.push_back(payload);
  return f;
}

// Puts three outcomes in one string: the error text, or a marker telling whether the push
// completed the frame.
std::string error_of(const NetResult<std::optional<VideoFrame>>& r) {
  return r ? (r->has_value() ? "(complete)" : "(incomplete)") : r.error().text;
}

std::string error_of(const NetResult<std::optional<std::string>>& r) {
  return r ? (r->has_value() ? "(complete)" : "(incomplete)") : r.error().text;
}

TEST(VideoFragments, HeaderLayout) {
  const std::vector<std::uint8_t> frame{0xAA, 0xBB};
  // A two-byte frame fits in one fragment, so the index is 0 and the count 1.
  const auto frags = build_video_fragments(1920, 1080, 0x01020304, 3, frame);
  ASSERT_EQ(frags.size(), 1u);
  const std::vector<std::uint8_t> expected{
      0x00, 0x00, 0x07, 0x80,  // width 1920
      0x00, 0x00, 0x04, 0x38,  // height 1080
      0x01, 0x02, 0x03, 0x04,  // frame id
      0x00, 0x00,              // index 0
      0x00, 0x01,              // count 1
      0x03,                    // codec AV1
      0x00,                    // reserved
      0xAA, 0xBB,              // payload
  };
  EXPECT_EQ(frags[0], expected);
}

TEST(VideoFragments, ReassembleInAnyOrderWithDuplicates) {
  const auto frame = random_bytes(300 * 1024, 1);
  // 307200 bytes in 1100-byte pieces gives 280 fragments, the last holding 307200 - 279 * 1100 =
  // 300 bytes.
  auto frags = build_video_fragments(2560, 1440, 9, 2, frame, 1100);
  ASSERT_EQ(frags.size(), (frame.size() + 1099) / 1100);
  for (const auto& f : frags) EXPECT_LE(f.size(), 18u + 1100u);
  // With duplicates of fragments 3 and 0 added and the order shuffled, the frame must still
  // complete exactly once, on whichever push supplies the last missing index.
  frags.push_back(frags[3]);
  frags.push_back(frags[0]);
  std::shuffle(frags.begin(), frags.end(), std::mt19937(2));

  VideoAssembler assembler;
  std::optional<VideoFrame> done;
  for (std::size_t i = 0; i < frags.size(); ++i) {
    auto r = assembler.push(frags[i]);
    ASSERT_TRUE(r);
    if (r->has_value()) {
      ASSERT_FALSE(done) << "completed twice";
      done = std::move(**r);
    }
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (VideoFrame{2560, 1440, 2, frame}));
}

TEST(VideoFragments, SmallAndEmptyFrames) {
  VideoAssembler assembler;
  const auto empty = build_video_fragments(1, 1, 1, 1, {});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].size(), 18u);
  EXPECT_EQ(assembler.push(empty[0]).value(), (VideoFrame{1, 1, 1, {}}));

  // A request below 256 bytes is raised to it.
  const auto frame = random_bytes(1000, 3);
  // A request of 100 becomes 256, so 1000 bytes split as 256, 256, 256 and 232.
  const auto frags = build_video_fragments(1, 1, 2, 1, frame, 100);
  ASSERT_EQ(frags.size(), 4u);
  EXPECT_EQ(frags[3].size(), 18u + 232u);
}

TEST(VideoAssembler, AFragmentOfAnotherFrameAbandonsTheOneInFlight) {
  VideoAssembler assembler;
  EXPECT_EQ(error_of(assembler.push(video_frag(7, 0, 3, 0x70))), "(incomplete)");
  EXPECT_EQ(error_of(assembler.push(video_frag(7, 2, 3, 0x72))), "(incomplete)");
  // Frame 8 arriving while frame 7 is incomplete abandons frame 7; frame 8's payloads are then
  // joined by index, not by arrival order.
  EXPECT_EQ(error_of(assembler.push(video_frag(8, 1, 3, 0x81))), "(incomplete)");
  EXPECT_EQ(error_of(assembler.push(video_frag(8, 0, 3, 0x80))), "(incomplete)");
  auto r = assembler.push(video_frag(8, 2, 3, 0x82));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->data, (std::vector<std::uint8_t>{0x80, 0x81, 0x82}));
}

TEST(VideoAssembler, FrameIdReusedAfterCompletionStartsOver) {
  VideoAssembler assembler;
  EXPECT_EQ(error_of(assembler.push(video_frag(5, 0, 2, 1, 800))), "(incomplete)");
  EXPECT_EQ(error_of(assembler.push(video_frag(5, 0, 2, 1, 999))), "(incomplete)");  // duplicate
  auto first = assembler.push(video_frag(5, 1, 2, 2, 1024));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->width, 800u);  // from the fragment that started the collection
  // A late duplicate of the finished frame, or the next second's frame 5, needs all
  // fragments again.
  EXPECT_EQ(error_of(assembler.push(video_frag(5, 1, 2, 3))), "(incomplete)");
  // The collection restarted by index 1 with payload 3 now takes index 0 with payload 4, so the
  // data in index order is {4, 3}.
  auto second = assembler.push(video_frag(5, 0, 2, 4));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->data, (std::vector<std::uint8_t>{4, 3}));
}

TEST(VideoAssembler, NothingOfAnEarlierFrameLeaksIntoTheNext) {
  VideoAssembler assembler;
  const auto big = random_bytes(5000, 4);
  for (const auto& f : build_video_fragments(8, 8, 1, 1, big)) (void)assembler.push(f);
  // At 256 per fragment, 300 bytes split as 256 + 44. Cutting the second fragment to its header
  // means any bytes left over from the 5000-byte frame would show up in the result.
  auto small = build_video_fragments(8, 8, 2, 1, random_bytes(300, 5), 256);  // 256 + 44
  small[1].resize(18);  // the second fragment now carries nothing
  EXPECT_EQ(error_of(assembler.push(small[1])), "(incomplete)");
  auto r = assembler.push(small[0]);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->data, std::vector<std::uint8_t>(small[0].begin() + 18, small[0].end()));
}

TEST(VideoAssembler, RefusedFragmentsLeaveTheFrameInFlightAlone) {
  VideoAssembler assembler;
  ASSERT_EQ(error_of(assembler.push(video_frag(3, 0, 2))), "(incomplete)");
  auto short_frag = video_frag(3, 1, 2);
  short_frag.resize(17);
  struct Case {
    std::vector<std::uint8_t> payload;
    std::string error;
  };
  // The cases are 17 bytes (one short of the header), an empty payload, count 0, an index equal to
  // the count and count 4097. The last is refused even with a new frame id 4, and none of them
  // disturbs frame 3.
  const Case cases[] = {
      {short_frag, "short video frag"},     {{}, "short video frag"},
      {video_frag(3, 0, 0), "bad frag"},    {video_frag(3, 2, 2), "bad frag"},
      {video_frag(3, 0, 4097), "bad frag"}, {video_frag(4, 4097, 4097), "bad frag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(assembler.push(c.payload)), c.error);
  }
  EXPECT_EQ(error_of(assembler.push(video_frag(3, 1, 2))), "(complete)");
  // 4096 is the largest count accepted, with 4095 as the last valid index.
  EXPECT_EQ(error_of(assembler.push(video_frag(3, 4095, 4096))), "(incomplete)");
}

TEST(ClipboardFragments, LimitsOfTheText) {
  const std::string biggest(262144, 'x');
  // 262144 bytes is the largest text accepted; at 1100 per fragment that is 238 full fragments
  // plus one of 262144 - 238 * 1100 = 344 bytes, 239 in all.
  auto frags = build_clipboard_fragments(1, bytes_of(biggest), 1100);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 239u);
  ClipboardAssembler assembler;
  std::optional<std::string> text;
  // Each push reports the assembler's state; only the last one yields the text, replacing the
  // earlier empty results.
  for (const auto& f : *frags) text = assembler.push(f).value();
  EXPECT_EQ(text, biggest);

  EXPECT_EQ(build_clipboard_fragments(1, bytes_of(biggest + "x")).error().display(),
            "io: clipboard size");
  EXPECT_EQ(build_clipboard_fragments(1, {}).error().text, "clipboard size");

  const auto sizes = build_clipboard_fragments(2, bytes_of(std::string(1000, 'y')), 100).value();
  ASSERT_EQ(sizes.size(), 4u);
  const std::vector<std::uint8_t> header{
      0, 0, 0, 2,  // clip id
      0, 0,        // index 0
      0, 4,        // count 4
      1,           // UTF-8 text
  };
  EXPECT_TRUE(std::equal(header.begin(), header.end(), sizes[0].begin()));
  // The same raise to 256 as for video applies: 1000 bytes give three fragments of 256 and one of
  // 232.
  EXPECT_EQ(sizes[0].size() - 9, 256u);
  EXPECT_EQ(sizes[3].size() - 9, 232u);
}

TEST(ClipboardAssembler, CharactersSplitAcrossFragmentsSurvive) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "ї€";  // 2- and 3-byte characters
  // 3500 bytes at 256 per fragment, and 256 is not a multiple of 5, so cuts fall inside
  // characters. Delivery in reverse still rebuilds the text, so UTF-8 is checked on the joined
  // bytes.
  const auto frags = build_clipboard_fragments(9, bytes_of(text), 256).value();
  ClipboardAssembler assembler;
  std::optional<std::string> done;
  for (auto it = frags.rbegin(); it != frags.rend(); ++it) done = assembler.push(*it).value();
  EXPECT_EQ(done, text);
}

TEST(ClipboardAssembler, Refusals) {
  ClipboardAssembler assembler;
  const std::vector<std::uint8_t> short_frag{0, 0, 0, 1, 0, 0, 0, 1};
  // Byte 8 is the format, and 2 is refused. Count 0 and index 1 of count 1 are refused, and 0xC3
  // 0x28 fails as invalid UTF-8 once its one-fragment text completes.
  const std::vector<std::uint8_t> text_format{0, 0, 0, 1, 0, 0, 0, 1, 2, 'a'};
  const std::vector<std::uint8_t> no_fragments{0, 0, 0, 1, 0, 0, 0, 0, 1, 'a'};
  const std::vector<std::uint8_t> index_past{0, 0, 0, 1, 0, 1, 0, 1, 1, 'a'};
  const std::vector<std::uint8_t> bad_utf8{0, 0, 0, 1, 0, 0, 0, 1, 1, 0xC3, 0x28};
  EXPECT_EQ(error_of(assembler.push(short_frag)), "short clipboard");
  EXPECT_EQ(error_of(assembler.push(text_format)), "bad clipboard frag");
  EXPECT_EQ(error_of(assembler.push(no_fragments)), "bad clipboard frag");
  EXPECT_EQ(error_of(assembler.push(index_past)), "bad clipboard frag");
  EXPECT_EQ(error_of(assembler.push(bad_utf8)), "clipboard utf8");

  // 262145 bytes cannot be sent by us, but a peer can cut them itself.
  auto frags = build_clipboard_fragments(4, bytes_of(std::string(262144, 'z'))).value();
  // The extra byte makes the total 262145, one past the limit. The assembler drops the text and
  // goes idle, so the same fragment pushed again starts a new collection.
  frags.back().push_back('z');
  for (std::size_t i = 0; i + 1 < frags.size(); ++i) {
    ASSERT_EQ(error_of(assembler.push(frags[i])), "(incomplete)");
  }
  EXPECT_EQ(error_of(assembler.push(frags.back())), "clipboard too large");
  EXPECT_EQ(error_of(assembler.push(frags.back())), "(incomplete)");  // idle again

  // A text announced with more fragments than the limit allows is dropped as soon
  // as it outgrows the limit, not held until its last fragment.
  std::vector<std::uint8_t> frag{0, 0, 0, 5, 0, 0, 0x01, 0x2C, 1};  // count 300
  frag.resize(9 + 1100, 'w');
  for (std::uint16_t i = 0; i < 238; ++i) {
    frag[4] = static_cast<std::uint8_t>(i >> 8);
    frag[5] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(error_of(assembler.push(frag)), "(incomplete)") << i;
  }
  // 238 fragments hold 261800 bytes, still within 262144; the 239th brings the total to 262900,
  // and the text is dropped well before the announced count of 300.
  frag[5] = 238;  // 239 x 1100 bytes > 262144
  EXPECT_EQ(error_of(assembler.push(frag)), "clipboard too large");
  EXPECT_EQ(error_of(assembler.push(frag)), "(incomplete)");  // idle again
}

TEST(ClipboardAssembler, InterleavedTextsAreBothLost) {
  const auto a = build_clipboard_fragments(1, bytes_of(std::string(600, 'a')), 256).value();
  const auto b = build_clipboard_fragments(2, bytes_of(std::string(600, 'b')), 256).value();
  ClipboardAssembler assembler;
  // Each text has three fragments and every push switches to the other id, so neither collection
  // ever holds all of its pieces.
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(error_of(assembler.push(a[i])), "(incomplete)");
    EXPECT_EQ(error_of(assembler.push(b[i])), "(incomplete)");
  }
}

}  // namespace
}  // namespace vx::net
