// A low-level keyboard hook that takes the keys the desktop would act on (the
// Windows keys, Alt+Tab, Alt+F4, Print Screen) while the program's window is in
// front, and hands each to that window as an ordinary key message, so the
// toolkit reports it like any other key. The hook runs on the thread that set
// it, inside that thread's message loop (the toolkit's event polling).
#include "win32.hpp"

#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include "vx/capture/keyboard_grab.hpp"

namespace vx::capture {
namespace {

// The hook procedure has no context of its own; one grab at a time holds it.
HWND g_target = nullptr;

LPARAM key_message_bits(const KBDLLHOOKSTRUCT& key, bool up) {
  LPARAM bits = 1 | (static_cast<LPARAM>(key.scanCode & 0xFF) << 16);
  if ((key.flags & LLKHF_EXTENDED) != 0) bits |= LPARAM{1} << 24;
  if (up) bits |= (LPARAM{1} << 30) | (LPARAM{1} << 31);
  return bits;
}

LRESULT CALLBACK on_key(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION && g_target != nullptr && GetForegroundWindow() == g_target) {
    const auto& key = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
    const bool injected = (key.flags & LLKHF_INJECTED) != 0;
    const bool alt = (key.flags & LLKHF_ALTDOWN) != 0;
    const bool ctrl = (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0;
    if (!injected && desktop_takes_key(key.vkCode, alt, ctrl)) {
      const bool up = message == WM_KEYUP || message == WM_SYSKEYUP;
      PostMessageW(g_target, up ? WM_KEYUP : WM_KEYDOWN, key.vkCode, key_message_bits(key, up));
      return 1;
    }
  }
  return CallNextHookEx(nullptr, code, message, data);
}

class HookKeyboardGrab final : public KeyboardGrab {
 public:
  explicit HookKeyboardGrab(HWND window) : window_(window) {}
  HookKeyboardGrab(const HookKeyboardGrab&) = delete;
  HookKeyboardGrab& operator=(const HookKeyboardGrab&) = delete;
  ~HookKeyboardGrab() override { release(); }

  bool grab() override {
    if (hook_ != nullptr || window_ == nullptr || g_target != nullptr) {
      return hook_ != nullptr;
    }
    hook_ = SetWindowsHookExW(WH_KEYBOARD_LL, &on_key, GetModuleHandleW(nullptr), 0);
    if (hook_ != nullptr) g_target = window_;
    return hook_ != nullptr;
  }

  void release() override {
    if (hook_ == nullptr) return;
    UnhookWindowsHookEx(hook_);
    hook_ = nullptr;
    g_target = nullptr;
  }

  bool held() const override { return hook_ != nullptr; }

 private:
  HWND window_;
  HHOOK hook_ = nullptr;
};

}  // namespace

std::unique_ptr<KeyboardGrab> open_keyboard_grab(GLFWwindow* window) {
  return std::make_unique<HookKeyboardGrab>(window != nullptr ? glfwGetWin32Window(window)
                                                              : nullptr);
}

}  // namespace vx::capture
