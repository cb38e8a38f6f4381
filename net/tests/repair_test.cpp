/*
 * Tests the repair message and the erasure coder behind it. A repair datagram is built from a
 * sample header, and the bytes of every header field are checked. Single header bytes are then
 * corrupted to show which inconsistent headers parse_repair refuses. The erasure test encodes
 * parity over random data shards and erases some of them. It rebuilds them from as many parity
 * shards as were lost, and checks that one shard fewer is not enough.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "vx/net/erasure.hpp"
#include "vx/net/repair.hpp"

namespace vx::net {
namespace {

// Frame 0x10002 of 2500 bytes in three fragments of 1100, 1100 and 300; the
// second of two parity shards over all three.
RepairHeader sample_header() {
  return {.frame_id = 0x10002,
          .width = 1920,
          .height = 1080,
          .codec = 1,
          .parity_count = 2,
          .fragment_count = 3,
          .frame_bytes = 2500,
          .fragment_size = 1100,
          .block_first = 0,
          .block_size = 3,
          .parity_index = 1};
}

// 28 header bytes with multi-byte fields big-endian, in RepairHeader order; this is also
// kRepairHeaderSize.
const std::vector<std::uint8_t> kSampleHead{
    0x00, 0x01, 0x00, 0x02,  // frame id
    0x00, 0x00, 0x07, 0x80,  // width 1920
    0x00, 0x00, 0x04, 0x38,  // height 1080
    0x01,                    // codec H.264
    0x02,                    // two parity shards in this block
    0x00, 0x03,              // three fragments
    0x00, 0x00, 0x09, 0xC4,  // 2500 frame bytes
    0x04, 0x4C,              // fragment size 1100
    0x00, 0x00,              // block starts at fragment 0
    0x00, 0x03,              // and has three
    0x01,                    // parity shard 1
    0x00,                    // reserved
};

TEST(Repair, EncodesItsFieldsAtTheirOffsets) {
  const std::vector<std::uint8_t> shard(1100, 0xAB);
  auto bytes = build_repair(sample_header(), shard);
  ASSERT_EQ(bytes.size(), kRepairHeaderSize + 1100);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + kRepairHeaderSize),
            kSampleHead);
  auto parsed = parse_repair(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header, sample_header());
  EXPECT_EQ(parsed->shard.size(), 1100u);
  // Every fragment but the last has fragment_size; the last has 2500 − 2 × 1100 = 300 bytes.
  EXPECT_EQ(fragment_length(parsed->header, 0), 1100u);
  EXPECT_EQ(fragment_length(parsed->header, 2), 300u);
}

TEST(Repair, RefusesWhatCannotDescribeAFrame) {
  struct Case {
    const char* what;
    std::size_t at;  // byte of the header to set (or SIZE_MAX for none)
    std::uint8_t value;
    std::size_t shard;
    const char* error;  // nullptr: accepted
  };
  // The shard must match the block's longest fragment, 1100 bytes, exactly. Byte 18 set to 0x0D
  // makes 3524 frame bytes, which need four 1100-byte fragments against the three declared. Byte
  // 20 set to zero makes a fragment size of 76. Byte 25 sets the block size, so 4 overruns three
  // fragments. A parity count of 253 plus a three-fragment block makes 256 shards.
  const Case cases[] = {
      {"as built", SIZE_MAX, 0, 1100, nullptr},
      {"no shard", SIZE_MAX, 0, 0, "short repair"},
      {"shard shorter than the block's longest fragment", SIZE_MAX, 0, 1099, "bad repair"},
      {"shard longer than a fragment", SIZE_MAX, 0, 1101, "bad repair"},
      {"no parity", 13, 0, 1100, "bad repair"},
      {"parity index beyond the count", 26, 2, 1100, "bad repair"},
      {"no fragments", 15, 0, 1100, "bad repair"},
      {"block beyond the frame", 25, 4, 1100, "bad repair"},
      {"empty block", 25, 0, 1100, "bad repair"},
      {"frame bytes that need four fragments", 18, 0x0D, 1100, "bad repair"},
      {"fragment size below the smallest", 20, 0x00, 1100, "bad repair"},
      {"block and parity beyond 255 shards", 13, 253, 1100, "bad repair"},
  };
  for (const auto& c : cases) {
    auto bytes = kSampleHead;
    // SIZE_MAX leaves the header as built.
    if (c.at != SIZE_MAX) bytes[c.at] = c.value;
    bytes.resize(kRepairHeaderSize + c.shard, 0xAB);
    auto parsed = parse_repair(bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << c.what;
    } else {
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error().text, c.error) << c.what;
    }
  }
}

TEST(Erasure, AnyKOfTheShardsRebuildTheData) {
  if (!kErasureBuilt) GTEST_SKIP() << "built without an erasure coder";
  std::mt19937 rng(5);
  struct Case {
    std::size_t k, m, lose;
  };
  for (const Case c :
       {Case{1, 1, 1}, Case{3, 2, 2}, Case{20, 3, 3}, Case{128, 16, 16}, Case{200, 55, 40}}) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << " m " << c.m << " lose " << c.lose);
    const std::size_t length = 1100;
    std::vector<std::vector<std::uint8_t>> data(c.k, std::vector<std::uint8_t>(length));
    for (auto& d : data) {
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    }
    std::vector<std::span<const std::uint8_t>> views(data.begin(), data.end());
    auto parity = encode_parity(views, c.m, length);
    ASSERT_TRUE(parity);
    ASSERT_EQ(parity->size(), c.m);

    // Lose `lose` data shards and use the last parity shards only.
    std::vector<std::size_t> order(c.k);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    auto damaged = data;
    std::vector<bool> present(c.k, true);
    for (std::size_t i = 0; i < c.lose; ++i) {
      present[order[i]] = false;
      // Erased shards are also cut to 7 zero bytes, so recovery must restore their length as well
      // as their content.
      damaged[order[i]].assign(7, 0);
    }
    std::vector<ParityShard> shards;
    // Takes parity indices m − lose to m − 1; for k 200, m 55 and lose 40 these are 15 to 54.
    for (std::size_t p = c.m - c.lose; p < c.m; ++p) shards.push_back({p, (*parity)[p]});
    ASSERT_TRUE(recover_data(damaged, present, shards, length));
    EXPECT_EQ(damaged, data);

    if (c.lose > 0) {
      // With one parity shard removed, the erasures outnumber the shards at hand.
      shards.pop_back();
      auto short_of_one = recover_data(damaged, present, shards, length);
      ASSERT_FALSE(short_of_one);
      EXPECT_EQ(short_of_one.error().text, "too few shards");
    }
  }
  // With no data shards at all, encoding fails.
  EXPECT_FALSE(encode_parity({}, 1, 10));
}

}  // namespace
}  // namespace vx::net
