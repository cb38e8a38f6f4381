/*
 * Creates the state shared between threads and guards the hosting and viewing runs. Hosting is a
 * single on/off claim. Viewing uses a generation counter so that only the newest viewer run may
 * record its end. A finishing run stores its error message before clearing its running flag. A new
 * picture bumps a serial and wakes a waiting consumer.
 */
#include "vx/runtime/shared_state.hpp"

namespace vx::runtime {

std::shared_ptr<SharedState> make_shared_state() { return std::make_shared<SharedState>(); }

// True only for the caller that flips host_running from false to true; claiming again while
// hosting returns false.
bool claim_hosting(SharedState& state) { return !state.host_running.exchange(true); }

// Viewing can always be claimed. Each claim takes the next generation, for example a counter at 4
// gives generation 5, and every older claim stops being current.
ViewerClaim claim_viewing(SharedState& state) {
  const ViewerClaim claim{state.viewer_generation.fetch_add(1) + 1};
  state.viewer_running.exchange(true);
  state.viewer.path_kind.store(PathKind::None, std::memory_order_relaxed);
  state.remote_screen.reset();
  return claim;
}

void RemoteScreen::reset() {
  outputs.store({});
  shown.store(0, std::memory_order_relaxed);
  whole_desktop_offered.store(false, std::memory_order_relaxed);
  wanted.store(kNoOutputPicked, std::memory_order_relaxed);
  pointer_local.store(false, std::memory_order_relaxed);
  pointer_visible.store(false, std::memory_order_relaxed);
  pointer_shape.store(nullptr);
}

// A claim of generation zero counts as current whatever the counter holds.
bool viewing_claim_current(const SharedState& state, ViewerClaim claim) {
  return claim.generation == 0 || state.viewer_generation.load() == claim.generation;
}

void finish_hosting(SharedState& state, const Result<void>& outcome) {
  if (!outcome) {
    state.host_error.store(outcome.error().message);
  }
  state.host_running.exchange(false);
}

// A run replaced by a newer claim returns quietly, so it neither overwrites the error nor clears
// the running flag of the newer run.
void finish_viewing(SharedState& state, const Result<void>& outcome, ViewerClaim claim) {
  if (!viewing_claim_current(state, claim)) {
    return;
  }
  if (!outcome) {
    state.viewer_error.store(outcome.error().message);
  }
  state.viewer_running.exchange(false);
}

}  // namespace vx::runtime

namespace vx::runtime {

// The serial is bumped after the picture is stored. The wake callback, when one is set, runs on
// the caller's thread.
void show_picture(SharedState& state, std::shared_ptr<const codec::DecodedFrame> picture) {
  state.latest_picture.store(std::move(picture));
  state.picture_serial.fetch_add(1, std::memory_order_release);
  if (auto wake = state.picture_wake.load(std::memory_order_acquire)) {
    wake();
  }
}

}  // namespace vx::runtime
