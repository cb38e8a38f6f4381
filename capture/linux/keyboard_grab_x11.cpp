// An active keyboard grab on the toolkit's own X connection: the keys then come
// to the window through the connection the toolkit reads, whatever has the focus,
// and no window manager sees them first.
#include <X11/Xlib.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include "vx/capture/keyboard_grab.hpp"

namespace vx::capture {
namespace {

class X11KeyboardGrab final : public KeyboardGrab {
 public:
  X11KeyboardGrab(Display* display, Window window) : display_(display), window_(window) {}
  X11KeyboardGrab(const X11KeyboardGrab&) = delete;
  X11KeyboardGrab& operator=(const X11KeyboardGrab&) = delete;
  ~X11KeyboardGrab() override { release(); }

  bool grab() override {
    if (held_ || display_ == nullptr || window_ == 0) {
      return held_;
    }
    // Owner events: keys over the program's other windows (the toolkit's own)
    // still go to them as usual.
    held_ = XGrabKeyboard(display_, window_, True, GrabModeAsync, GrabModeAsync, CurrentTime) ==
            GrabSuccess;
    XFlush(display_);
    return held_;
  }

  void release() override {
    if (!held_) {
      return;
    }
    XUngrabKeyboard(display_, CurrentTime);
    XFlush(display_);
    held_ = false;
  }

  bool held() const override { return held_; }

 private:
  Display* display_;
  Window window_;
  bool held_ = false;
};

}  // namespace

std::unique_ptr<KeyboardGrab> open_keyboard_grab(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  const Window native = window != nullptr ? glfwGetX11Window(window) : 0;
  return std::make_unique<X11KeyboardGrab>(display, native);
}

}  // namespace vx::capture
