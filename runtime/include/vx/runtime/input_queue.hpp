#pragma once
// The bounded input queue between the remote view and the viewer loop. The view
// appends from the UI thread; the loop drains it on its own thread. Both calls take
// the queue's lock once and do no I/O under it.
#include <cstddef>
#include <span>
#include <vector>

#include "vx/runtime/shared_state.hpp"

namespace vx::runtime {

// Enough for a burst of typing and dragging between two drains, small enough that
// a queue nobody drains stays harmless.
inline constexpr std::size_t kInputQueueLimit = 4096;

// Appends in order. Over the limit, oldest first within each step: moves (a later
// move says where the pointer is), then wheel steps, then releases that repeat a
// release, then presses (with their queued release when the key is known to be up
// before the press). A release that may be the only way up for a key pressed
// earlier stays, so a full queue never leaves a key or button held on the host;
// only a queue with more such releases than the limit loses its oldest events.
void append_input(SharedState& state, std::span<const InputEvent> events,
                  std::size_t limit = kInputQueueLimit);

// Everything queued, oldest first, leaving the queue empty.
std::vector<InputEvent> take_input(SharedState& state);

}  // namespace vx::runtime
