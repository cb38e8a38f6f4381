#include "vx/runtime/input_queue.hpp"

#include <algorithm>

namespace vx::runtime {
namespace {

void drop_excess(std::vector<InputEvent>& queue, std::size_t limit) {
  if (queue.size() <= limit) {
    return;
  }
  std::size_t excess = queue.size() - limit;
  const auto moves_gone = std::remove_if(queue.begin(), queue.end(), [&](const InputEvent& e) {
    if (excess > 0 && e.kind == static_cast<std::uint8_t>(InputKind::Move)) {
      --excess;
      return true;
    }
    return false;
  });
  queue.erase(moves_gone, queue.end());
  if (queue.size() > limit) {
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - limit));
  }
}

}  // namespace

void append_input(SharedState& state, std::span<const InputEvent> events, std::size_t limit) {
  if (events.empty()) {
    return;
  }
  state.input_queue.modify([&](std::vector<InputEvent>& queue) {
    queue.insert(queue.end(), events.begin(), events.end());
    drop_excess(queue, limit);
  });
}

std::vector<InputEvent> take_input(SharedState& state) { return state.input_queue.take(); }

}  // namespace vx::runtime
