// Encoder output made into the viewer's Annex-B access units: configuration records
// read field by field, length-prefixed units rewritten, and the parameter sets put in
// front of the first frame exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "annexb.hpp"
#include "vx/native/native_codec.h"

namespace vx::native {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins byte vectors in the given order; the records and expected outputs below are built from
// these pieces.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

const Bytes kSc = {0, 0, 0, 1};
const Bytes kSps = {0x67, 0x64, 0x00, 0x1f, 0xac};
const Bytes kPps = {0x68, 0xee, 0x3c, 0x80};

// An AVCDecoderConfigurationRecord with one SPS and one PPS.
Bytes avcc(int length_size) {
  // The length-size byte keeps the size minus one in its low two bits, so avcc(4) writes 0xFF and
  // avcc(2) writes 0xFD.
  return concat({
      {0x01, 0x64, 0x00, 0x1f},                               // version, profile, compat, level
      {static_cast<std::uint8_t>(0xFC | (length_size - 1))},  // NAL length size - 1
      {0xE1},                                                 // reserved bits, 1 SPS
      {0x00, 0x05},
      kSps,    // SPS length and bytes
      {0x01},  // 1 PPS
      {0x00, 0x04},
      kPps,  // PPS length and bytes
  });
}

// An HEVCDecoderConfigurationRecord: 21 bytes of profile fields, the length size, then
// arrays of VPS, SPS, PPS (one unit each).
Bytes hvcc() {
  // Only byte 0 (version 1), the length byte and the arrays matter here; the other profile fields
  // stay zero.
  Bytes record(21, 0x00);
  record[0] = 0x01;
  record.push_back(0xFC | 3);  // byte 21: NAL length size 4
  record.push_back(3);         // byte 22: three arrays
  const Bytes vps = {0x40, 0x01, 0x0c}, sps = {0x42, 0x01, 0x01, 0x01}, pps = {0x44, 0x01};
  for (const Bytes* unit : {&vps, &sps, &pps}) {
    // Shifting the first NAL header byte right by one gives the HEVC NAL type: 0x40 gives 32
    // (VPS), 0x42 gives 33 (SPS), 0x44 gives 34 (PPS).
    record.push_back((*unit)[0] >> 1);  // array type (the NAL type)
    // Each array holds a 16-bit unit count of 1, then a 16-bit length whose high byte is zero for
    // these short units.
    record.insert(record.end(), {0x00, 0x01, 0x00, static_cast<std::uint8_t>(unit->size())});
    record.insert(record.end(), unit->begin(), unit->end());
  }
  return record;
}

TEST(SequenceHeader, ConfigurationRecordsBecomeStartCodedSets) {
  const auto h264 = sequence_header(1, avcc(4));
  EXPECT_EQ(h264.annexb, concat({kSc, kSps, kSc, kPps}));
  EXPECT_EQ(h264.nal_length_size, 4);
  // The length size is read from the record: a 2-byte record reports 2.
  EXPECT_EQ(sequence_header(1, avcc(2)).nal_length_size, 2);

  const auto hevc = sequence_header(2, hvcc());
  EXPECT_EQ(hevc.annexb,
            concat({kSc, {0x40, 0x01, 0x0c}, kSc, {0x42, 0x01, 0x01, 0x01}, kSc, {0x44, 0x01}}));
  EXPECT_EQ(hevc.nal_length_size, 4);
}

TEST(SequenceHeader, BlobsThatGiveNoHeader) {
  Bytes truncated = avcc(4);
  truncated.pop_back();
  // The length byte 0xFF means 4-byte lengths and 0xE2 announces two SPS; 0x0834 is 2100, so each
  // set costs 4 + 2100 Annex-B bytes, 4208 in all.
  Bytes oversized_sets = {0x01, 0x64, 0x00, 0x1f, 0xFF, 0xE2};
  for (int i = 0; i < 2; ++i) {  // two SPS of 2100 bytes: 4208 bytes of Annex-B
    oversized_sets.insert(oversized_sets.end(), {0x08, 0x34});
    oversized_sets.insert(oversized_sets.end(), 2100, 0x67);
  }
  // A PPS count of zero completes the record, so only the size limit can refuse it.
  oversized_sets.push_back(0);
  Bytes short_hevc = hvcc();
  // Cut to 22 bytes, the record ends just before the array-count byte.
  short_hevc.resize(22);
  const struct {
    const char* what;
    int codec;
    Bytes blob;
  } cases[] = {
      {"empty", 1, {}},
      {"avcC shorter than 7 bytes", 1, {0x01, 0x64, 0x00, 0x1f, 0xff, 0xe1}},
      {"avcC with a truncated PPS", 1, truncated},
      {"avcC whose sets exceed 4096 bytes", 1, oversized_sets},
      {"hvcC shorter than 23 bytes", 2, short_hevc},
      {"blob above 8192 bytes", 3, Bytes(8193, 0x0A)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(sequence_header(c.codec, c.blob).annexb.empty()) << c.what;
  }
}

TEST(SequenceHeader, AnnexBAndAv1BlobsAreKept) {
  const Bytes annexb = concat({{0, 0, 1}, kSps, kSc, kPps});
  EXPECT_EQ(sequence_header(1, annexb).annexb, annexb);
  EXPECT_EQ(sequence_header(2, annexb).annexb, annexb);
  const Bytes av1(5000, 0x0A);
  // The AV1 blob is kept but cut to its first 4096 bytes, while the 8193-byte blob above gives no
  // header at all.
  EXPECT_EQ(sequence_header(3, av1).annexb, Bytes(4096, 0x0A));
}

TEST(ToAnnexB, LengthPrefixedUnitsGetStartCodes) {
  const Bytes slice = {0x65, 0x88, 0x84, 0x00};
  const Bytes sei = {0x06, 0x05};
  // A zero length, or a 9-byte unit with only 2 bytes left, stops the rewrite. In the last case
  // each 1-byte prefix would become a 4-byte start code, turning 12 bytes into 30, and the input
  // is expected back unchanged.
  const struct {
    const char* what;
    Bytes in;
    int length_size;
    Bytes out;
  } cases[] = {
      {"4-byte lengths", concat({{0, 0, 0, 2}, sei, {0, 0, 0, 4}, slice}), 4,
       concat({kSc, sei, kSc, slice})},
      {"2-byte lengths", concat({{0, 2}, sei, {0, 4}, slice}), 2, concat({kSc, sei, kSc, slice})},
      {"size outside 1-4 reads as 4", concat({{0, 0, 0, 4}, slice}), 7, concat({kSc, slice})},
      {"already Annex-B", concat({kSc, slice}), 4, concat({kSc, slice})},
      {"stops at a unit running past the end", concat({{0, 0, 0, 4}, slice, {0, 0, 0, 9}, sei}), 4,
       concat({kSc, slice})},
      {"nothing parses: kept", concat({{0, 0, 0, 0}, slice}), 4, concat({{0, 0, 0, 0}, slice})},
      {"1-byte lengths growing past 16 bytes: kept",
       Bytes{1, 0x41, 1, 0x41, 1, 0x41, 1, 0x41, 1, 0x41, 1, 0x41},
       1,
       {1, 0x41, 1, 0x41, 1, 0x41, 1, 0x41, 1, 0x41, 1, 0x41}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_annexb(c.in, c.length_size), c.out) << c.what;
  }
}

TEST(PlaceOutput, ParameterSetsGoInFrontOfTheFirstWrittenFrameOnly) {
  const SequenceHeader header{concat({kSc, kSps, kSc, kPps}), 4};
  const Bytes first = concat({kSc, {0x65, 1, 2, 3}});
  const Bytes second = concat({kSc, {0x41, 4, 5}});
  bool sent = false;
  int length = -1;

  // Too small for sets and frame together: nothing written, the sets wait.
  Bytes small(first.size() + header.annexb.size() - 1);
  // The buffer is one byte short of sets plus frame, and length starts at -1 so the check shows
  // that the failure writes 0.
  EXPECT_EQ(place_output(1, first, header, sent, small, length), VX_NATIVE_BUFFER_TOO_SMALL);
  EXPECT_FALSE(sent);
  EXPECT_EQ(length, 0);

  Bytes out(256);
  // The sets go in front of this 0x41 slice because none have been written yet; `sent`, not the
  // frame type, decides.
  ASSERT_EQ(place_output(1, second, header, sent, out, length), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), concat({header.annexb, second}));
  EXPECT_TRUE(sent);

  // Now that `sent` is true, the frame is written alone.
  ASSERT_EQ(place_output(1, first, header, sent, out, length), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), first);
}

TEST(PlaceOutput, NoSetsInFrontWhenNotNeeded) {
  const SequenceHeader header{concat({kSc, kSps, kSc, kPps}), 4};
  const Bytes keyframe = concat({header.annexb, kSc, {0x65, 1}});  // carries its own sets
  const Bytes av1 = {0x12, 0x00, 0x0a, 0x0b};
  const struct {
    const char* what;
    int codec;
    Bytes unit;
    SequenceHeader header;
  } cases[] = {
      {"frame opens with the sets", 1, keyframe, header},
      {"AV1", 3, av1, {av1, 4}},
      {"no sets known", 2, concat({kSc, {0x26, 1}}), {}},
  };
  // Each case gets a fresh `sent` and 64 bytes of room, so only the unit and header decide. A
  // frame opening with the sets, an AV1 unit, or an empty header all leave the unit written as it
  // came.
  for (const auto& c : cases) {
    bool sent = false;
    int length = 0;
    Bytes out(64);
    ASSERT_EQ(place_output(c.codec, c.unit, c.header, sent, out, length), 0) << c.what;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.unit) << c.what;
  }
}

}  // namespace
}  // namespace vx::native
