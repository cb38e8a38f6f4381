#include "vx/runtime/shared_state.hpp"

namespace vx::runtime {

std::shared_ptr<SharedState> make_shared_state() { return std::make_shared<SharedState>(); }

bool claim_hosting(SharedState& state) { return !state.host_running.exchange(true); }

void claim_viewing(SharedState& state) {
  state.viewer_running.exchange(true);
  state.viewer.path_kind.store(PathKind::None, std::memory_order_relaxed);
}

void finish_hosting(SharedState& state, const Result<void>& outcome) {
  if (!outcome) {
    state.host_error.store(outcome.error().message);
  }
  state.host_running.exchange(false);
}

void finish_viewing(SharedState& state, const Result<void>& outcome) {
  if (!outcome) {
    state.viewer_error.store(outcome.error().message);
  }
  state.viewer_running.exchange(false);
}

}  // namespace vx::runtime
