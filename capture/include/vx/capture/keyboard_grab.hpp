#pragma once
// Every key of the keyboard for the program's window, the desktop's own shortcuts
// too (Alt+Tab, Super, Alt+F4, Print Screen), while a remote desktop is driven
// from it. The keys still arrive through the window's usual key events; the grab
// only keeps the desktop from taking them first. An X keyboard grab on Linux, a
// low-level keyboard hook on Windows.
//
// Threading: made, used and dropped on the thread that owns the window (the UI
// thread), between its event polls.
#include <memory>

struct GLFWwindow;

namespace vx::capture {

class KeyboardGrab {
 public:
  virtual ~KeyboardGrab() = default;
  // Takes the keyboard; true when it is held (already or now). It can fail while
  // another program holds the keyboard or the window is not on the screen: the
  // caller tries again later.
  virtual bool grab() = 0;
  // Gives the keyboard back to the desktop; nothing while not held.
  virtual void release() = 0;
  virtual bool held() const = 0;
};

// The grab for a window of the toolkit; released when dropped.
std::unique_ptr<KeyboardGrab> open_keyboard_grab(GLFWwindow* window);

// Whether the desktop would act on a key itself before the focused window sees
// it, so that a grab must take it (Windows virtual-key codes, with the Alt and
// Ctrl states as the key came).
bool desktop_takes_key(unsigned virtual_key, bool alt_down, bool ctrl_down);

}  // namespace vx::capture
