#include "vx/runtime/input_queue.hpp"

#include <optional>
#include <unordered_map>

#include "input_holds.hpp"

namespace vx::runtime {
namespace {

// Trims an overfull queue in order of harm: a lost move or wheel step is made good
// by the next one, a lost press loses one keystroke, but a lost release leaves a
// key down on the host until the session ends. Whatever goes, the oldest goes first.
class Trim {
 public:
  Trim(std::vector<InputEvent>& queue, std::size_t limit)
      : queue_(queue), gone_(queue.size(), false), excess_(queue.size() - limit) {}

  void drop_kind(InputKind kind) {
    for (std::size_t i = 0; i < queue_.size() && excess_ > 0; ++i) {
      if (queue_[i].kind == static_cast<std::uint8_t>(kind)) {
        drop(i);
      }
    }
  }

  // A release that follows another release of the same key, with no press between,
  // has nothing left to let go of.
  void drop_repeated_releases() {
    std::unordered_map<std::uint32_t, Hold> last;
    for (std::size_t i = 0; i < queue_.size() && excess_ > 0; ++i) {
      const HoldEffect effect = hold_effect(queue_[i]);
      if (gone_[i] || effect.hold == Hold::None) {
        continue;
      }
      auto [at, first] = last.try_emplace(effect.held, effect.hold);
      if (!first && at->second == Hold::Release && effect.hold == Hold::Release) {
        drop(i);
      }
      at->second = effect.hold;
    }
  }

  // A press goes with its release when the queue holds that release and the key is
  // known to be up before the press. Otherwise the key may already be down from a
  // press sent earlier, and the release that follows is its only way up: the press
  // goes alone.
  void drop_presses() {
    std::unordered_map<std::uint32_t, Hold> last;  // absent: nothing queued yet
    for (std::size_t i = 0; i < queue_.size() && excess_ > 0; ++i) {
      const HoldEffect effect = hold_effect(queue_[i]);
      if (gone_[i] || effect.hold == Hold::None) {
        continue;
      }
      if (effect.hold == Hold::Release) {
        last[effect.held] = Hold::Release;
        continue;
      }
      const auto before = last.find(effect.held);
      const bool known_up = before != last.end() && before->second == Hold::Release;
      const auto partner = next_of(effect.held, i);
      drop(i);
      if (known_up && partner && hold_effect(queue_[*partner]).hold == Hold::Release) {
        drop(*partner);
      }
    }
  }

  // Reached only when more distinct keys wait to be released than the queue holds.
  void drop_oldest() {
    for (std::size_t i = 0; i < queue_.size() && excess_ > 0; ++i) {
      drop(i);
    }
  }

  void apply() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      if (!gone_[i]) {
        queue_[kept++] = queue_[i];
      }
    }
    queue_.resize(kept);
  }

 private:
  void drop(std::size_t i) {
    if (!gone_[i] && excess_ > 0) {
      gone_[i] = true;
      --excess_;
    }
  }

  // The next queued event for the same key or button after `from`.
  std::optional<std::size_t> next_of(std::uint32_t held, std::size_t from) const {
    for (std::size_t i = from + 1; i < queue_.size(); ++i) {
      if (!gone_[i] && hold_effect(queue_[i]).hold != Hold::None &&
          hold_effect(queue_[i]).held == held) {
        return i;
      }
    }
    return std::nullopt;
  }

  std::vector<InputEvent>& queue_;
  std::vector<bool> gone_;
  std::size_t excess_;
};

void drop_excess(std::vector<InputEvent>& queue, std::size_t limit) {
  if (queue.size() <= limit) {
    return;
  }
  Trim trim(queue, limit);
  trim.drop_kind(InputKind::Move);
  trim.drop_kind(InputKind::Wheel);
  trim.drop_repeated_releases();
  trim.drop_presses();
  trim.drop_oldest();
  trim.apply();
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
