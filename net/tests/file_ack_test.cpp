/*
 * Checks the file acknowledgement codec and the resume extension of a file offer. A FileAck is a
 * 14-byte fixed part (version, flags, id, below, window), then a counted list of chunk ranges,
 * then a counted list of resend requests. build_file_ack and parse_file_ack must agree on that
 * layout and on the same validity rules. The resume tests append a tagged digest-and-device block
 * after a plain offer and require split_offer_resume to give back the plain offer's exact bytes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vx/net/file_ack.hpp"
#include "vx/net/file_message.hpp"

namespace vx::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FileAck, EncodesItsFieldsAtTheirOffsets) {
  // Ranges are half-open, so {7, 9} covers chunks 7 and 8, and {12, 13} covers only 12.
  const FileAck ack{.saved = true,
                    .id = 0x80000007,
                    .below = 5,
                    .window = 256,
                    .ranges = {{7, 9}, {12, 13}},
                    .resend = {5, 6}};
  const Bytes expected{
      0x01,                                            // version
      0x01,                                            // flags: saved
      0x80, 0x00, 0x00, 0x07,                          // id
      0x00, 0x00, 0x00, 0x05,                          // below
      0x00, 0x00, 0x01, 0x00,                          // window
      0x02,                                            // two ranges
      0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09,  // 7..8
      0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0D,  // 12
      0x02,                                            // two resend requests
      0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06,
  };
  const auto built = build_file_ack(ack);
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, expected);
  EXPECT_EQ(parse_file_ack(expected), ack);
}

TEST(FileAck, ParserRefusesWhatItCannotTrust) {
  // id 1, below 4, window 16, then the variable part.
  const auto with = [](Bytes tail) {
    Bytes p{0x01, 0x00, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 16};
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  const auto u32 = [](std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  };
  // Holds a count byte of 33, then 33 disjoint ascending ranges (10..11, 13..14 and so on), then a
  // zero resend count, so only the number of ranges can be at fault.
  Bytes many_ranges{33};
  for (std::uint32_t i = 0; i < 33; ++i) {
    auto r = cat({u32(10 + 3 * i), u32(11 + 3 * i)});
    many_ranges.insert(many_ranges.end(), r.begin(), r.end());
  }
  many_ranges.push_back(0);
  struct Case {
    const char* what;
    Bytes payload;
    NetResult<FileAck> want;
  };
  // The parser refuses a range that starts at below, an empty range, ranges that touch or go
  // backwards, and more than 32 ranges. It also refuses a resend under below, a repeated resend
  // and a count of 65 resends.
  const Case cases[] = {
      {"bare", with({0, 0}), FileAck{.id = 1, .below = 4, .window = 16}},
      {"later version, unknown flags and a trailing field",
       [&] {
         // Version 2 with flags 0xFE and a trailing byte still parses. Saved stays false because
         // bit 0 is clear, the other flag bits leave no trace in the result, and the extra byte is
         // ignored.
         auto p = with({0, 0, 0xAA});
         p[0] = 2;
         p[1] = 0xFE;
         return p;
       }(),
       FileAck{.version = 2, .id = 1, .below = 4, .window = 16}},
      {"empty", {}, io_error("short file ack")},
      {"no counts", with({}), io_error("short file ack")},
      {"no resend count", with({0}), io_error("short file ack")},
      {"range cut short", with(cat({{1}, u32(6)})), io_error("short file ack")},
      {"resend cut short", with(cat({{0, 2}, u32(6)})), io_error("short file ack")},
      {"version 0",
       [&] {
         auto p = with({0, 0});
         p[0] = 0;
         return p;
       }(),
       io_error("bad file ack version")},
      {"too many ranges", with(many_ranges), io_error("bad file ack range")},
      {"range touching below", with(cat({{1}, u32(4), u32(6), {0}})),
       io_error("bad file ack range")},
      {"empty range", with(cat({{1}, u32(6), u32(6), {0}})), io_error("bad file ack range")},
      {"ranges touching", with(cat({{2}, u32(6), u32(8), u32(8), u32(9), {0}})),
       io_error("bad file ack range")},
      {"ranges out of order", with(cat({{2}, u32(9), u32(10), u32(6), u32(7), {0}})),
       io_error("bad file ack range")},
      {"resend before below", with(cat({{0, 1}, u32(3)})), io_error("bad file ack resend")},
      {"resend repeated", with(cat({{0, 2}, u32(6), u32(6)})), io_error("bad file ack resend")},
      {"too many resends", with({0, 65}), io_error("bad file ack resend")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_file_ack(c.payload), c.want) << c.what;
  }
}

TEST(FileAck, BuilderRefusesWhatTheParserWould) {
  // The builder refuses the same shapes the parser would: a range starting at below, touching
  // ranges, a resend under below and 65 resends.
  EXPECT_EQ(build_file_ack({.below = 4, .ranges = {{4, 6}}}), io_error("file ack range"));
  EXPECT_EQ(build_file_ack({.ranges = {{2, 3}, {3, 4}}}), io_error("file ack range"));
  EXPECT_EQ(build_file_ack({.below = 4, .resend = {3}}), io_error("file ack resend"));
  EXPECT_EQ(build_file_ack({.resend = std::vector<std::uint32_t>(65, 0)}),
            io_error("file ack resend"));
  // The highest chunk a range may name ends at the top of the counter.
  EXPECT_TRUE(build_file_ack({.ranges = {{UINT32_MAX - 1, UINT32_MAX}}}));
}

// The resume extension rides behind a plain offer: the base parser gets exactly
// the plain offer's bytes back, and anything short, untagged or ill-sized is no
// extension at all.
TEST(OfferResume, SitsBehindThePlainOfferAndSplitsOffExactly) {
  const Bytes offer = *build_file_offer(0x80000003, 5000, "a.bin");
  OfferResume resume{.digest = {}, .device = "pc-a"};
  resume.digest.fill(0xAB);
  const auto built = build_offer_resume(offer, resume);
  ASSERT_TRUE(built);
  // The extension adds a 2-byte head whose first byte is the tag 0x52, then the 32-byte digest, a
  // 1-byte device length and the 4 bytes of the device name.
  ASSERT_EQ(built->size(), offer.size() + 2 + 32 + 1 + 4);
  EXPECT_EQ((*built)[offer.size()], 0x52);
  const auto split = split_offer_resume(*built);
  ASSERT_TRUE(split);
  EXPECT_EQ(Bytes(split->offer.begin(), split->offer.end()), offer);
  EXPECT_EQ(split->resume, resume);
  const FileMessage plain = FileOffer{0x80000003, 5000, "a.bin"};
  EXPECT_EQ(parse_file_message(split->offer), plain);
  // A base-protocol peer would refuse it, which is why only a peer that
  // acknowledges is sent one.
  EXPECT_FALSE(parse_file_message(*built));

  struct Case {
    const char* label;
    Bytes payload;
  };
  Bytes untagged = *built;
  untagged[offer.size()] = 0x53;
  Bytes long_device = *built;
  // Offset 34 into the extension is the device length byte; claiming 65 bytes when only 4 follow
  // must make the split fail.
  long_device[offer.size() + 34] = 65;
  const Case refused[] = {
      {"plain offer", offer},
      {"cut short", Bytes(built->begin(), built->end() - 1)},
      {"untagged", untagged},
      {"device longer than it says", long_device},
      {"a chunk", *build_file_chunk(3, 0, Bytes{1, 2, 3})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(split_offer_resume(c.payload));
  }
  // The builder refuses an empty device, a 65-character device, and an offer that already carries
  // the extension.
  EXPECT_FALSE(build_offer_resume(offer, {.digest = {}, .device = ""}));
  EXPECT_FALSE(build_offer_resume(offer, {.digest = {}, .device = std::string(65, 'x')}));
  EXPECT_FALSE(build_offer_resume(*built, resume));
}

}  // namespace
}  // namespace vx::net
