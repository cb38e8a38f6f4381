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

// Appends in order. Over the limit the oldest moves go first (a later move says
// where the pointer is), then the oldest events of any kind.
void append_input(SharedState& state, std::span<const InputEvent> events,
                  std::size_t limit = kInputQueueLimit);

// Everything queued, oldest first, leaving the queue empty.
std::vector<InputEvent> take_input(SharedState& state);

}  // namespace vx::runtime
