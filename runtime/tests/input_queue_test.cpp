#include "vx/runtime/input_queue.hpp"

#include <gtest/gtest.h>

namespace vx::runtime {
namespace {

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
    EXPECT_TRUE(state.input_queue.load().empty()) << c.name;
  }
}

}  // namespace
}  // namespace vx::runtime
