/*
 * Checks the feedback report codec: build_feedback turns a Feedback into the byte layout pinned by
 * kSampleBytes, and parse_feedback turns those bytes back. Each side refuses what the other would.
 * The parser is strict about truncation, version 0, window size and resend count. It still keeps a
 * later version's fields and ignores bytes appended after the resend list. The last test ties
 * message kinds 9 and 10 to the feedback and repair kinds.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vx/net/datagram.hpp"
#include "vx/net/feedback.hpp"

namespace vx::net {
namespace {

// A report of sequences 0x100..0x109 with 0x102 and 0x107 missing, asking for
// both again and for a key frame.
Feedback sample() {
  // Eight of the ten received flags are true, so arrival carries exactly eight entries; the
  // builder test shows that a differing count is refused.
  Feedback f;
  f.key_frame_wanted = true;
  f.features = 0x03;
  f.last_good_frame = 0x10005;
  f.first = 0x100;
  f.received = {true, true, false, true, true, true, true, false, true, true};
  f.report_time = 0xA0B0C0E0;
  f.arrival_base = 0xA0B0C0D0;
  f.arrival = {0, 1, 2, 2, 3, 4, 8, 0xFFFF};
  f.resend = {0x102, 0x107};
  return f;
}

// These offsets are used by the refusal cases below: window count at 14..15, bitmap at 16..17,
// arrivals at 26..41 and resend count at 42, for 51 bytes in all. The bitmap packs the received
// flags high bit first, 1 for received, padded with zeros to whole bytes.
const std::vector<std::uint8_t> kSampleBytes{
    0x01,                                            // version
    0x01,                                            // flags: key frame wanted
    0x00, 0x00, 0x00, 0x03,                          // features: feedback, repair
    0x00, 0x01, 0x00, 0x05,                          // last good frame
    0x00, 0x00, 0x01, 0x00,                          // first sequence
    0x00, 0x0A,                                      // ten sequences
    0xDE, 0xC0,                                      // 1101 1110 11.. : 0x102 and 0x107 missing
    0xA0, 0xB0, 0xC0, 0xE0,                          // report time
    0xA0, 0xB0, 0xC0, 0xD0,                          // arrival base
    0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02,  // arrivals of the eight received
    0x00, 0x03, 0x00, 0x04, 0x00, 0x08, 0xFF, 0xFF,  //
    0x02,                                            // two to resend
    0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x07,  // 0x102, 0x107
};

TEST(Feedback, EncodesItsFieldsAtTheirOffsets) {
  EXPECT_EQ(build_feedback(sample()), kSampleBytes);
  EXPECT_EQ(parse_feedback(kSampleBytes), sample());
}

TEST(Feedback, ParsesStrictlyAndIgnoresWhatALaterVersionAppends) {
  // Copies the sample bytes and applies one edit, so each case differs from a valid report in
  // exactly one place.
  auto with = [](auto change) {
    auto bytes = kSampleBytes;
    change(bytes);
    return bytes;
  };
  Feedback empty;
  empty.version = 2;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    NetResult<Feedback> want;
  };
  // The later-version case is version 2 followed by 24 zero bytes. A window of zero sequences
  // takes no bitmap bytes and no arrivals, and version 2 is kept in the result rather than
  // refused. Writing 0x04 0x01 into bytes 14 and 15 announces 1025 sequences.
  const Case cases[] = {
      {"trailing bytes", with([](auto& b) { b.push_back(0xEE); }), sample()},
      {"an empty window from a later version",
       {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00},
       empty},
      {"empty", {}, io_error("short feedback")},
      {"fixed part cut", with([](auto& b) { b.resize(15); }), io_error("short feedback")},
      {"bitmap cut", with([](auto& b) { b.resize(21); }), io_error("short feedback")},
      {"arrivals cut", with([](auto& b) { b.resize(34); }), io_error("short feedback")},
      {"resend count missing", with([](auto& b) { b.resize(42); }), io_error("short feedback")},
      {"resend list cut", with([](auto& b) { b.pop_back(); }), io_error("short feedback")},
      {"version 0", with([](auto& b) { b[0] = 0; }), io_error("bad feedback version")},
      {"window of 1025", with([](auto& b) { b[14] = 0x04, b[15] = 0x01; }),
       io_error("bad feedback window")},
      {"resend of 65", with([](auto& b) { b[42] = 65; }), io_error("bad feedback resend")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_feedback(c.payload), c.want) << c.what;
  }
}

TEST(Feedback, BuilderRefusesWhatTheParserWould) {
  auto too_wide = sample();
  // With every flag false, no arrivals are expected, so only the window width can cause the
  // refusal.
  too_wide.received.assign(kMaxFeedbackWindow + 1, false);
  too_wide.arrival.clear();
  EXPECT_EQ(build_feedback(too_wide), io_error("feedback window"));
  auto mismatched = sample();
  mismatched.arrival.pop_back();
  EXPECT_EQ(build_feedback(mismatched), io_error("feedback window"));
  auto long_list = sample();
  long_list.resend.assign(kMaxFeedbackResend + 1, 7);
  EXPECT_EQ(build_feedback(long_list), io_error("feedback resend"));

  // The widest report the builder accepts must come back unchanged from the parser.
  auto widest = sample();
  widest.received.assign(kMaxFeedbackWindow, true);
  widest.arrival.assign(kMaxFeedbackWindow, 9);
  widest.resend.assign(kMaxFeedbackResend, 7);
  auto bytes = build_feedback(widest);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(parse_feedback(*bytes), widest);
}

TEST(Feedback, KindsNineAndTenAreOurs) {
  EXPECT_EQ(message_kind(9), MessageKind::Feedback);
  EXPECT_EQ(message_kind(10), MessageKind::Repair);
}

}  // namespace
}  // namespace vx::net
