#pragma once
// Input sequences for the tests of the input bounds, written as words: "m" a move
// (or "m12" a move to x = 12), "w" a wheel step, "+k65" / "-k65" key 65 down and up,
// "+b1" / "-b1" button 1 down and up; and what the host holds after replaying them.
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vx/runtime/input_event.hpp"

namespace vx::runtime::testing {

inline std::vector<InputEvent> events(std::string_view words) {
  std::vector<InputEvent> out;
  while (!words.empty()) {
    const auto end = std::min(words.find(' '), words.size());
    const std::string_view word = words.substr(0, end);
    words.remove_prefix(std::min(end + 1, words.size()));
    if (word[0] == 'm' || word[0] == 'w') {
      const auto kind = word[0] == 'm' ? InputKind::Move : InputKind::Wheel;
      const int x = word.size() > 1 ? std::stoi(std::string(word.substr(1))) : 7;
      out.push_back({x, 9, static_cast<std::uint16_t>(word[0] == 'w' ? 120 : 0),
                     static_cast<std::uint8_t>(kind)});
      continue;
    }
    const bool down = word[0] == '+';
    const bool button = word[1] == 'b';
    const auto code = static_cast<std::uint16_t>(std::stoi(std::string(word.substr(2))));
    const InputKind kind = button ? (down ? InputKind::ButtonDown : InputKind::ButtonUp)
                                  : (down ? InputKind::KeyDown : InputKind::KeyUp);
    out.push_back({button ? 7 : 0, button ? 9 : 0, code, static_cast<std::uint8_t>(kind)});
  }
  return out;
}

// Keys ({false, code}) and buttons ({true, button}) held down on the host.
using Held = std::set<std::pair<bool, int>>;

// What the host holds after injecting `sequence` on top of `held`, pressing the
// left button for every button code but 2 and 3 as it does.
inline Held replay(Held held, const std::vector<InputEvent>& sequence) {
  for (const auto& e : sequence) {
    const int button = e.code == 2 || e.code == 3 ? e.code : 1;
    switch (static_cast<InputKind>(e.kind)) {
      case InputKind::ButtonDown:
        held.insert({true, button});
        break;
      case InputKind::ButtonUp:
        held.erase({true, button});
        break;
      case InputKind::KeyDown:
        held.insert({false, e.code});
        break;
      case InputKind::KeyUp:
        held.erase({false, e.code});
        break;
      default:
        break;
    }
  }
  return held;
}

}  // namespace vx::runtime::testing
