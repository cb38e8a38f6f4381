/*
 * Wraps the desktop injector and meters each host-loop pass. inject_input asks admit whether an
 * event fits the pass's budget, forwards it if so, and otherwise counts it and keeps the latest
 * dropped move. admit tracks pressed keys and buttons so that their releases still pass. end_pass
 * replays that move and restarts the budget.
 */
#include "input_pacer.hpp"

#include <algorithm>
#include <utility>

#include "input_holds.hpp"

namespace vx::runtime {

InputPacer::InputPacer(std::unique_ptr<capture::InputInjector> inner, InputBudget budget)
    : inner_(std::move(inner)), budget_(budget) {}

capture::DesktopResult<void> InputPacer::inject_input(std::uint8_t kind, std::int32_t x,
                                                      std::int32_t y, std::uint16_t code,
                                                      const capture::CaptureRegion& region) {
  // Kinds above KeyUp return success without using the budget or reaching the inner injector.
  if (kind > static_cast<std::uint8_t>(InputKind::KeyUp)) {
    return {};
  }
  const bool pointer = kind != static_cast<std::uint8_t>(InputKind::KeyDown) &&
                       kind != static_cast<std::uint8_t>(InputKind::KeyUp);
  if (!admit(kind, code)) {
    ++dropped_;
    if (kind == static_cast<std::uint8_t>(InputKind::Move)) {
      dropped_move_ = Move{x, y, region};
    }
    return {};
  }
  if (pointer) {
    dropped_move_.reset();  // this event puts the pointer where it belongs
  }
  return inner_->inject_input(kind, x, y, code, region);
}

bool InputPacer::admit(std::uint8_t kind, std::uint16_t code) {
  const HoldEffect effect = hold_effect(kind, code);
  const auto held = std::ranges::find(held_, effect.held);
  // A release of a tracked press passes even past per_pass, yet still counts in used_.
  if (effect.hold == Hold::Release && held != held_.end()) {
    held_.erase(held);
    ++used_;
    return true;
  }
  if (used_ >= budget_.per_pass) {
    return false;
  }
  // With the default budget, moves and wheel steps stop at 48, which leaves 16 of the 64 for keys
  // and buttons.
  if (effect.hold == Hold::None && used_ >= budget_.pointer) {
    return false;
  }
  // A repeated press of a key already held takes no new place.
  if (effect.hold == Hold::Press && held == held_.end()) {
    if (held_.size() >= budget_.held) {
      // The longest held is the likeliest to be one whose release was lost on the
      // way; kept, it would take a place for the rest of the session.
      held_.erase(held_.begin());
    }
    held_.push_back(effect.held);
  }
  ++used_;
  return true;
}

std::size_t InputPacer::end_pass() {
  // The returned count includes the replayed move: 64 admitted events plus one dropped move give
  // 65.
  std::size_t injected = std::exchange(used_, 0);
  if (dropped_move_) {
    const Move move = *dropped_move_;
    dropped_move_.reset();
    (void)inner_->inject_input(static_cast<std::uint8_t>(InputKind::Move), move.x, move.y, 0,
                               move.region);
    ++injected;
  }
  return injected;
}

void InputPacer::release_all() {
  held_.clear();
  dropped_move_.reset();
  inner_->release_all();
}

}  // namespace vx::runtime
