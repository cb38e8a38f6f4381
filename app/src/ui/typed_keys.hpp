#pragma once
// Key presses and releases in the order the user made them. The toolkit version we
// build against reports keys to frame code only as held or not, so a frame with
// several keys loses their order, and a key pressed and let go within one frame
// is lost altogether; the window records the native key events here instead.
//
// Threading: UI thread only. The window records during event polling and starts
// a new frame after the frame code has run; frame code reads in between.
#include <cstdint>
#include <vector>

namespace vx::app::ui {

struct HeldModifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  friend bool operator==(const HeldModifiers&, const HeldModifiers&) = default;
};

enum class KeyAction : std::uint8_t { press, repeat, release };

struct TypedKey {
  int key = 0;  // the toolkit's (GLFW) key identity
  KeyAction action = KeyAction::press;
  HeldModifiers held;  // either side of each modifier, as it stood after this key
  friend bool operator==(const TypedKey&, const TypedKey&) = default;
};

class TypedKeys {
 public:
  // A native key event: key and action as GLFW gives them (GLFW_PRESS,
  // GLFW_REPEAT, GLFW_RELEASE). Modifier state is kept from these events
  // themselves, because the state a platform attaches to an event is taken
  // before the event on some and after it on others.
  void record(int key, int action);

  // This frame's keys, oldest first.
  const std::vector<TypedKey>& keys() const { return keys_; }
  // The modifiers held when this frame's first key came.
  HeldModifiers held_before() const { return held_before_; }

  // Drops this frame's keys, read or not: a key that no frame code took (the
  // view was not drawn, a text field had focus) must not reach the host later.
  void next_frame();

 private:
  HeldModifiers held() const;

  std::uint8_t held_sides_ = 0;  // one bit per left or right modifier key
  HeldModifiers held_before_;
  std::vector<TypedKey> keys_;
};

}  // namespace vx::app::ui
