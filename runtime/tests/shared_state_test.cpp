/*
 * Checks SharedState, the record the runtime's loops share: its defaults, the once-only hosting
 * claim, the generation-tagged viewer claim, the shared picture pointer, each role's file slot,
 * and the input queue. Fields are read with load and written with store or modify; take returns
 * the content and empties the slot, which the file and queue tests rely on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "vx/runtime/shared_state.hpp"

// Stand-in for the decoder's frame: the record only ever holds it by pointer.
namespace vx::codec {
struct DecodedFrame {
  // id lets the picture test tell two stored frames apart.
  int id = 0;
};
}  // namespace vx::codec

namespace vx::runtime {
namespace {

TEST(SharedState, StartsAtItsDefaults) {
  auto state = make_shared_state();
  // Quality preset 1 is the default, not 0.
  EXPECT_EQ(state->quality_preset.load(), 1u);
  EXPECT_FALSE(state->host_running.load());
  EXPECT_FALSE(state->viewer_running.load());
  EXPECT_TRUE(state->status_line.load().empty());
  EXPECT_TRUE(state->input_queue.load().empty());
  EXPECT_EQ(state->latest_picture.load(), nullptr);
  // Both roles start with every permission off, no path and no file waiting.
  for (const RoleState* role : {&state->host, &state->viewer}) {
    EXPECT_FALSE(role->view_only.load() || role->clipboard.load() || role->files.load());
    EXPECT_EQ(role->path_kind.load(), PathKind::None);
    EXPECT_FALSE(role->file_to_send.load().has_value());
  }
}

TEST(SharedState, HostingIsClaimedOnce) {
  SharedState state;
  // The second claim fails while the first still runs. finish_hosting stores the error text,
  // clears the running flag and allows a new claim.
  EXPECT_TRUE(claim_hosting(state));
  EXPECT_FALSE(claim_hosting(state));
  finish_hosting(state, fail("io: socket"));
  EXPECT_EQ(state.host_error.load(), "io: socket");
  EXPECT_FALSE(state.host_running.load());
  EXPECT_TRUE(claim_hosting(state));
}

TEST(SharedState, ViewerEndLeavesItsErrorAndClearsTheFlag) {
  SharedState state;
  state.viewer.path_kind.store(PathKind::Relay);
  state.host.path_kind.store(PathKind::Direct);
  claim_viewing(state);
  // A repeat claim does not fail; it resets only the viewer role's path_kind to None, leaving the
  // host role's Direct.
  claim_viewing(state);  // a new session may start while the old one winds down
  EXPECT_TRUE(state.viewer_running.load());
  EXPECT_EQ(state.viewer.path_kind.load(), PathKind::None);
  EXPECT_EQ(state.host.path_kind.load(), PathKind::Direct);

  finish_viewing(state, fail("сесію завершено"));
  EXPECT_EQ(state.viewer_error.load(), "сесію завершено");
  EXPECT_FALSE(state.viewer_running.load());

  state.viewer_error.store("");
  claim_viewing(state);
  // A successful end writes no error text.
  finish_viewing(state, {});
  EXPECT_EQ(state.viewer_error.load(), "");
}

// A session thread that ends after a newer session was claimed leaves the newer
// one's flag and error line alone; the newer one's own end clears the flag.
TEST(SharedState, OnlyTheCurrentViewerClaimEndsTheSession) {
  SharedState state;
  const ViewerClaim old_session = claim_viewing(state);
  const ViewerClaim new_session = claim_viewing(state);
  // Each claim gets its own generation; only the newest one counts as current.
  EXPECT_NE(old_session.generation, new_session.generation);
  EXPECT_FALSE(viewing_claim_current(state, old_session));
  EXPECT_TRUE(viewing_claim_current(state, new_session));

  // The stale claim's end is ignored: the running flag stays set and no error is written.
  finish_viewing(state, fail("сесію завершено"), old_session);
  EXPECT_TRUE(state.viewer_running.load());
  EXPECT_EQ(state.viewer_error.load(), "");
  finish_viewing(state, {}, new_session);
  EXPECT_FALSE(state.viewer_running.load());
}

TEST(SharedState, PictureStaysUntilReplaced) {
  SharedState state;
  state.latest_picture.store(std::make_shared<codec::DecodedFrame>(codec::DecodedFrame{7}));
  // load returns a shared_ptr, so equal loads with no store in between share one frame.
  auto first = state.latest_picture.load();
  auto again = state.latest_picture.load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  state.latest_picture.store(std::make_shared<codec::DecodedFrame>(codec::DecodedFrame{8}));
  EXPECT_EQ(state.latest_picture.load()->id, 8);
  EXPECT_EQ(first->id, 7);  // a reader's copy outlives the replacement
}

TEST(SharedState, EachRoleTakesOnlyItsOwnFile) {
  SharedState state;
  state.host.file_to_send.store(std::filesystem::path("/tmp/old"));
  // A second store replaces the first path unread.
  state.host.file_to_send.store(std::filesystem::path("/tmp/to-viewer"));
  state.viewer.file_to_send.store(std::filesystem::path("/tmp/to-host"));
  // take returns the newest path and leaves the slot empty, so the next take has nothing.
  EXPECT_EQ(state.host.file_to_send.take(), std::filesystem::path("/tmp/to-viewer"));
  EXPECT_FALSE(state.host.file_to_send.take().has_value());
  EXPECT_EQ(state.viewer.file_to_send.take(), std::filesystem::path("/tmp/to-host"));
}

TEST(SharedState, InputQueueDrainsWholeUnderConcurrentAppends) {
  SharedState state;
  constexpr int kEvents = 2000;
  // Appends one event at a time via modify while the main thread drains with take; x carries the
  // index so order and duplicates can be checked.
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      state.input_queue.modify([&](auto& queue) {
        queue.push_back({i, 0, 0, static_cast<std::uint8_t>(InputKind::Move)});
      });
    }
  });
  std::vector<InputEvent> drained;
  // Spins until every event is drained; each take empties the queue at once.
  while (drained.size() < kEvents) {
    for (const InputEvent& e : state.input_queue.take()) {
      drained.push_back(e);
    }
  }
  producer.join();
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(drained[i].x, i);  // in order, none lost or doubled
  }
}

}  // namespace
}  // namespace vx::runtime
