/*
 * Tests the bounded input queue. Each case stores events into a SharedState's input_queue, adds
 * more with append_input under a limit, and reads them back with take_input, which leaves the
 * queue empty. Fixed cases pin down which events are dropped first. expect_safe_trim then checks
 * any trim against three things: the length bound, the original order, and the keys and buttons a
 * replay leaves held. It runs over written word sequences and then over 500 seeded random ones.
 */
#include "vx/runtime/input_queue.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <string_view>

#include "input_words.hpp"

namespace vx::runtime {
namespace {

using testing::events;
using testing::Held;
using testing::replay;

// Builds events with the other position and the code left at zero, so cases compare only by x or
// key code.
InputEvent move(std::int32_t x) { return {x, 0, 0, static_cast<std::uint8_t>(InputKind::Move)}; }
InputEvent key(std::uint16_t code) {
  return {0, 0, code, static_cast<std::uint8_t>(InputKind::KeyDown)};
}

TEST(InputQueue, OverTheLimitOldestMovesGoFirstThenOldestOfAnyKind) {
  struct Case {
    const char* name;
    std::vector<InputEvent> queued;
    std::vector<InputEvent> appended;
    std::vector<InputEvent> expected;
  };
  // All cases use limit 3. In the second case five events must shrink to three, so both queued
  // moves go and key(1), key(2), move(3) stay. In the last case only one move exists, so after it
  // goes the oldest key, key(1), goes too.
  const std::vector<Case> cases = {
      {"fits", {key(1)}, {move(1), key(2)}, {key(1), move(1), key(2)}},
      {"oldest moves dropped, keys kept in order",
       {move(1), key(1), move(2)},
       {key(2), move(3)},
       {key(1), key(2), move(3)}},
      {"only keys: oldest dropped", {key(1), key(2)}, {key(3), key(4)}, {key(2), key(3), key(4)}},
      {"moves run out, then keys go",
       {key(1), move(1)},
       {key(2), key(3), key(4)},
       {key(2), key(3), key(4)}},
  };
  for (const auto& c : cases) {
    SharedState state;
    state.input_queue.store(c.queued);
    append_input(state, c.appended, 3);
    EXPECT_EQ(take_input(state), c.expected) << c.name;
    // take_input must empty the queue, not just copy it.
    EXPECT_TRUE(state.input_queue.load().empty()) << c.name;
  }
}

// Every key or button the sequence touches, as if each had been pressed before.
Held everything_in(const std::vector<InputEvent>& sequence) {
  // Releases are turned into presses so that replaying each event alone on an empty set adds its
  // key or button. Button codes other than 2 and 3 collapse to button 1 in replay.
  Held all;
  for (const auto& e : sequence) {
    auto down = e;
    if (e.kind == static_cast<std::uint8_t>(InputKind::ButtonUp)) {
      down.kind = static_cast<std::uint8_t>(InputKind::ButtonDown);
    } else if (e.kind == static_cast<std::uint8_t>(InputKind::KeyUp)) {
      down.kind = static_cast<std::uint8_t>(InputKind::KeyDown);
    }
    all.merge(replay({}, {down}));
  }
  return all;
}

// Matches part greedily against whole in order. It returns true only when every element of part
// was found; an empty part always matches.
bool is_subsequence(const std::vector<InputEvent>& part, const std::vector<InputEvent>& whole) {
  std::size_t at = 0;
  for (const auto& e : whole) {
    if (at < part.size() && part[at] == e) {
      ++at;
    }
  }
  return at == part.size();
}

// What a bounded queue must keep, whatever it drops: the limit, the order, and no
// key or button left down that the whole sequence would have let go of, whether
// or not the viewer had already sent a press for it before these events.
void expect_safe_trim(const std::vector<InputEvent>& queued,
                      const std::vector<InputEvent>& appended, std::size_t limit,
                      const std::string& name) {
  SharedState state;
  state.input_queue.store(queued);
  append_input(state, appended, limit);
  const auto kept = take_input(state);
  auto whole = queued;
  whole.insert(whole.end(), appended.begin(), appended.end());
  // The kept size must be exactly min(queued + appended, limit), so a trim may drop no more than
  // it needs to.
  EXPECT_EQ(kept.size(), std::min(whole.size(), limit)) << name;
  EXPECT_TRUE(is_subsequence(kept, whole)) << name;
  // Both extremes of what the host may hold already are checked: nothing at all, and every key and
  // button the sequence names. Anything still held after replaying the kept events must also be
  // held after replaying all of them.
  for (const Held& before : {Held{}, everything_in(whole)}) {
    const Held wanted = replay(before, whole);
    for (const auto& held : replay(before, kept)) {
      EXPECT_TRUE(wanted.contains(held))
          << name << ": " << (held.first ? "button " : "key ") << held.second << " left down";
    }
  }
}

TEST(InputQueue, OverflowDropsMovesThenPressesAndNeverLeavesAKeyHeld) {
  struct Case {
    const char* name;
    const char* queued;
    const char* appended;
    std::size_t limit;
    const char* kept;
  };
  // Example: "m +k1 m -k1" plus "m" at limit 3 is five events. Dropping the two oldest moves
  // leaves "+k1 -k1 m".
  const Case cases[] = {
      {"moves first, oldest first", "m +k1 m -k1", "m", 3, "+k1 -k1 m"},
      {"then wheel steps", "w +k1 m w", "-k1", 3, "+k1 w -k1"},
      {"a release whose press was already sent stays", "-k1 -b2", "+k3 +k4", 2, "-k1 -b2"},
      {"a release whose press survives stays", "+k1 +k2 -k2", "-k1", 3, "+k2 -k2 -k1"},
      {"a press with its queued release once the key is known up", "-k1 +k1 -k1", "+k2", 2,
       "-k1 +k2"},
      {"a press that may repeat a sent one goes alone", "+k1 -k1 +k2", "-k2", 3, "-k1 +k2 -k2"},
      {"a repeated release before any press", "-k1 -k1", "+k2", 2, "-k1 +k2"},
      {"button codes other than 2 and 3 are the left button", "-b1 +b0 -b7", "+k1", 2, "-b1 +k1"},
      {"a drag keeps its release", "+b1 m m m", "m -b1", 2, "+b1 -b1"},
      {"mixed", "+k16 m +k65 -k65 w m", "-k16 +b1 m -b1", 4, "-k65 -k16 +b1 -b1"},
      // Only with more keys to let go of than the queue holds does the bound win.
      {"releases of distinct keys past the limit", "-k1 -k2", "-k3", 2, "-k2 -k3"},
  };
  for (const auto& c : cases) {
    SharedState state;
    state.input_queue.store(events(c.queued));
    append_input(state, events(c.appended), c.limit);
    EXPECT_EQ(take_input(state), events(c.kept)) << c.name;
    // This case is not run through expect_safe_trim. Kept "-k2 -k3" drops "-k1", so with k1
    // already held the host keeps it down while the whole sequence lets it go.
    if (std::string_view(c.name).starts_with("releases of distinct")) {
      continue;
    }
    expect_safe_trim(events(c.queued), events(c.appended), c.limit, c.name);
  }
}

// The same rules over many generated queues of two keys, the buttons, moves and
// wheel steps: while the limit leaves room for one release per key, nothing is left
// held.
TEST(InputQueue, GeneratedOverflowsNeverLeaveAKeyHeld) {
  const char* const words[] = {"m",   "w",   "+k1", "-k1", "+k2", "-k2", "+b1",
                               "-b1", "+b2", "-b2", "+b3", "-b3", "+b0", "-b7"};
  // A fixed seed makes every run generate the same 500 cases.
  std::mt19937 random(25);
  for (int round = 0; round < 500; ++round) {
    std::string queued;
    std::string appended;
    const int length = std::uniform_int_distribution<int>(1, 30)(random);
    // split is at most length - 1, so appended always gets at least one word while queued may be
    // empty.
    const int split = std::uniform_int_distribution<int>(0, length - 1)(random);
    for (int i = 0; i < length; ++i) {
      std::string& into = i < split ? queued : appended;
      into += (into.empty() ? "" : " ");
      into += words[std::uniform_int_distribution<std::size_t>(0, std::size(words) - 1)(random)];
    }
    // The lowest limit, 5, matches the five things these words can hold: keys 1 and 2, and buttons
    // 1, 2 and 3 (b0 and b7 replay as button 1).
    const auto limit = std::uniform_int_distribution<std::size_t>(5, 30)(random);
    expect_safe_trim(events(queued), events(appended), limit, queued + " | " + appended);
    // Stops at the first failing round, whose words are already named in the message, instead of
    // repeating failures.
    if (HasFailure()) {
      return;
    }
  }
}

}  // namespace
}  // namespace vx::runtime
