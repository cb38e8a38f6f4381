/*
 * Tests ReplayWindow, which decides from a key and an opened datagram's sequence whether the
 * datagram is new. The fixture feeds sequences through one key. The tests cover duplicates,
 * reordering at the edge of a 1024-wide window, the 32-bit wrap, a header sequence that the nonce
 * contradicts, and a key change. A randomized test checks every verdict against a simple model
 * over unwrapped sequence numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "vx/net/replay.hpp"
#include "vx/net/seal.hpp"

namespace vx::net {
namespace {

MediaKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return MediaKey(bytes);
}

// The header and nonce sequences are set equal; the forgery test later separates them.
OpenedDatagram with_sequence(std::uint32_t sequence) {
  return OpenedDatagram{.kind = 3, .sequence = sequence, .nonce_sequence = sequence, .payload = {}};
}

class ReplayWindowTest : public ::testing::Test {
 protected:
  bool accept(std::uint32_t sequence) { return window.accept(key, with_sequence(sequence)); }

  MediaKey key = key_of(1);
  ReplayWindow window;
};

TEST_F(ReplayWindowTest, RefusesARecordedDatagramPlayedAgain) {
  const std::vector<std::uint8_t> click{1, 0, 0, 0, 10, 0, 0, 0, 20, 0, 1};
  // Sealing once and opening twice yields the same datagram twice; the second is a replay.
  const auto recorded = seal(key, MessageKind::Input, 7, click).value();
  EXPECT_TRUE(window.accept(key, open(key, recorded).value()));
  EXPECT_FALSE(window.accept(key, open(key, recorded).value()));
}

TEST_F(ReplayWindowTest, KeepsReorderingInsideTheWindowAndDropsOlder) {
  EXPECT_TRUE(accept(5000));
  EXPECT_TRUE(accept(4990));
  EXPECT_FALSE(accept(4990));
  EXPECT_TRUE(accept(5000 - 1023));  // the oldest the window still covers
  EXPECT_FALSE(accept(5000 - 1024));
  EXPECT_FALSE(accept(5000));
  // 5002 raises the window's top by two, so the oldest covered sequence becomes 3979.
  EXPECT_TRUE(accept(5002));
  EXPECT_TRUE(accept(5001));
  EXPECT_FALSE(accept(5002 - 1024));  // never seen, but pushed out by 5002
  EXPECT_TRUE(accept(5002 - 1023));
}

TEST_F(ReplayWindowTest, RunsAcrossThe32BitWrap) {
  EXPECT_TRUE(accept(0xFFFFFFFE));
  // Across the wrap, 1 is three ahead of 0xFFFFFFFE and becomes the newest; the values in between
  // still fit.
  EXPECT_TRUE(accept(1));
  EXPECT_TRUE(accept(0xFFFFFFFF));
  EXPECT_TRUE(accept(0));
  EXPECT_FALSE(accept(0xFFFFFFFF));
  EXPECT_FALSE(accept(0));
  // 0xFFFFFFFD is four behind the newest, 1, and has not been seen yet.
  EXPECT_TRUE(accept(0xFFFFFFFD));
  // 1 − 1024 wraps to 0xFFFFFC01, exactly 1024 behind the newest.
  EXPECT_FALSE(accept(1u - 1024u));
  EXPECT_TRUE(accept(1000));
  EXPECT_FALSE(accept(0xFFFFFFFE));  // now more than 1023 behind
}

TEST_F(ReplayWindowTest, RefusesAHeaderSequenceThatTheNonceDoesNotVouchFor) {
  OpenedDatagram forged = with_sequence(10);
  forged.sequence = 11;
  EXPECT_FALSE(window.accept(key, forged));
  EXPECT_TRUE(accept(10));
}

TEST_F(ReplayWindowTest, StartsAfreshWithANewKey) {
  EXPECT_TRUE(accept(100));
  EXPECT_TRUE(accept(101));
  // A new key resets the window.
  key = key_of(2);
  EXPECT_TRUE(accept(0));  // the new session's counter starts over
  EXPECT_TRUE(accept(100));
  EXPECT_FALSE(accept(100));
}

// Drives the window with bursts, jumps, duplicates and stale numbers around the
// wrap, and compares every verdict with a plain record of what was accepted.
TEST(ReplayWindow, AgreesWithAReferenceModel) {
  std::mt19937 rng(12345);
  const MediaKey key = key_of(7);
  ReplayWindow window;
  std::set<std::int64_t> accepted;  // unwrapped sequence numbers
  std::int64_t newest = -1;
  // Starts 256 below 2^32, so the walk crosses the wrap once the value is cast to 32 bits.
  std::int64_t next = 0xFFFFFF00;
  for (int step = 0; step < 200000; ++step) {
    std::int64_t s = next;
    // Five of every eight steps advance by one. The rest pick a number up to 1099 behind, a jump
    // up to 2999 ahead, or the newest again.
    switch (rng() % 8) {
      case 0:
        s = next - static_cast<std::int64_t>(rng() % 1100);
        break;  // late or stale
      case 1:
        s = next + static_cast<std::int64_t>(rng() % 3000);
        break;  // a jump ahead
      case 2:
        s = newest;
        break;  // duplicate
      default:
        ++next;
        break;
    }
    if (s < 0) continue;
    // next follows each jump, so later steps continue from it.
    next = std::max(next, s);
    // A number is fresh if it is the first, newer than the newest, or within 1023 behind and not
    // yet accepted.
    const bool fresh = newest < 0 || s > newest || (newest - s < 1024 && !accepted.contains(s));
    ASSERT_EQ(window.accept(key, with_sequence(static_cast<std::uint32_t>(s))), fresh)
        << "step " << step << " sequence " << s << " newest " << newest;
    if (fresh) {
      accepted.insert(s);
      newest = std::max(newest, s);
      // Entries more than 2048 behind are pruned; anything 1024 or more behind is refused without
      // a lookup, so pruning cannot change a verdict.
      accepted.erase(accepted.begin(), accepted.lower_bound(newest - 2048));
    }
  }
}

}  // namespace
}  // namespace vx::net
