#pragma once
// Bounds what one pass of the host loop replays into the desktop. Each event a viewer
// sends costs the desktop real work (an X request or a SendInput call, and whatever
// the applications under the pointer make of it), and a peer may send tens of
// thousands a second; without a bound a flood holds the host loop, and so its
// video, for as long as it lasts.
//
// Past the budget a pass drops what can go without harm: moves and wheel steps
// first (they stop at a share of the budget, so keys still get through a pointer
// flood), then presses. The release of a key or button whose press went through
// always goes through too (for as many keys as a hand holds at once), so nothing is
// left held. The last dropped move is replayed when the pass ends, so the pointer
// still ends where the viewer's last move put it.
//
// Wraps the injector the host loop opened; made, used and dropped on the host thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vx/capture/input.hpp"

namespace vx::runtime {

struct InputBudget {
  // Far above what a hand does between two passes; a pass at the full budget of
  // maximal wheel steps costs XTest on Xvfb about 1 ms (velantrix-bench host).
  std::size_t per_pass = 64;  // events of any kind, besides releases of held keys
  std::size_t pointer = 48;   // of those, moves and wheel steps
  // Keys and buttons whose release always passes; a press beyond them takes the
  // place of the longest held one.
  std::size_t held = 32;
};

class InputPacer final : public capture::InputInjector {
 public:
  explicit InputPacer(std::unique_ptr<capture::InputInjector> inner, InputBudget budget = {});

  // Event kinds the desktop ignores are ignored here too, without using the budget.
  capture::DesktopResult<void> inject_input(std::uint8_t kind, std::int32_t x, std::int32_t y,
                                            std::uint16_t code,
                                            const capture::CaptureRegion& region) override;
  void release_all() override;

  // Ends a pass: the pointer goes where the last dropped move said, and the next
  // pass starts with the whole budget. Returns how many events the pass replayed.
  std::size_t end_pass();

  std::uint64_t dropped() const { return dropped_; }

 private:
  bool admit(std::uint8_t kind, std::uint16_t code);

  struct Move {
    std::int32_t x = 0;
    std::int32_t y = 0;
    capture::CaptureRegion region;
  };

  std::unique_ptr<capture::InputInjector> inner_;
  InputBudget budget_;
  std::size_t used_ = 0;
  std::vector<std::uint32_t> held_;  // oldest press first
  std::optional<Move> dropped_move_;
  std::uint64_t dropped_ = 0;
};

}  // namespace vx::runtime
