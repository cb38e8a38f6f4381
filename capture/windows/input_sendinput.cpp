#include <algorithm>
#include <utility>
#include <vector>

#include "input_records.hpp"
#include "vx/capture/input.hpp"
#include "win32.hpp"

namespace vx::capture {
namespace {

static_assert(win::kMouseMove == MOUSEEVENTF_MOVE && win::kMouseLeftDown == MOUSEEVENTF_LEFTDOWN &&
              win::kMouseLeftUp == MOUSEEVENTF_LEFTUP &&
              win::kMouseRightDown == MOUSEEVENTF_RIGHTDOWN &&
              win::kMouseRightUp == MOUSEEVENTF_RIGHTUP &&
              win::kMouseMiddleDown == MOUSEEVENTF_MIDDLEDOWN &&
              win::kMouseMiddleUp == MOUSEEVENTF_MIDDLEUP &&
              win::kMouseWheel == MOUSEEVENTF_WHEEL &&
              win::kMouseVirtualDesk == MOUSEEVENTF_VIRTUALDESK &&
              win::kMouseAbsolute == MOUSEEVENTF_ABSOLUTE);
static_assert(win::kKeyExtended == KEYEVENTF_EXTENDEDKEY && win::kKeyUp == KEYEVENTF_KEYUP &&
              win::kKeyScanCode == KEYEVENTF_SCANCODE);

win::VirtualDesktop virtual_desktop() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

DesktopResult<void> send_one(INPUT& input) {
  if (SendInput(1, &input, sizeof(INPUT)) != 1) {
    return desktop_error(DesktopError::Kind::Input, "SendInput partial");
  }
  return {};
}

DesktopResult<void> send_mouse(const win::MouseRecord& record) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = record.dx;
  input.mi.dy = record.dy;
  input.mi.mouseData = static_cast<DWORD>(record.data);
  input.mi.dwFlags = record.flags;
  return send_one(input);
}

DesktopResult<void> send_key(const win::KeyRecord& record) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = 0;
  input.ki.wScan = record.scan;
  input.ki.dwFlags = record.flags;
  return send_one(input);
}

win::KeyRecord key_for(std::uint16_t vk, bool up) {
  return win::key_record(vk, MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX),
                         MapVirtualKeyW(vk, MAPVK_VK_TO_VSC), up);
}

class SendInputInjector final : public InputInjector {
 public:
  DesktopResult<void> inject_input(std::uint8_t kind, std::int32_t x, std::int32_t y,
                                   std::uint16_t code, const CaptureRegion& region) override {
    switch (static_cast<InputKind>(kind)) {
      case InputKind::Move:
      case InputKind::ButtonDown:
      case InputKind::ButtonUp:
      case InputKind::Wheel:
        remember(held_buttons_, kind, button_of(code));
        return send_mouse(win::mouse_record(kind, x, y, code, region, virtual_desktop()));
      case InputKind::KeyDown:
      case InputKind::KeyUp:
        remember(held_keys_, kind == 4 ? 1 : 2, code);
        return send_key(key_for(code, kind == 5));
    }
    return {};
  }

  void release_all() override {
    for (std::uint16_t vk : std::exchange(held_keys_, {})) {
      (void)send_key(key_for(vk, true));
    }
    // A button release needs no position: a relative move of zero keeps the pointer.
    for (std::uint16_t code : std::exchange(held_buttons_, {})) {
      const auto flags = win::mouse_record(2, 0, 0, code, {}, {}).flags &
                         ~(win::kMouseMove | win::kMouseAbsolute | win::kMouseVirtualDesk);
      INPUT input{};
      input.type = INPUT_MOUSE;
      input.mi.dwFlags = flags;
      (void)send_one(input);
    }
  }

 private:
  // The wire's button codes other than 2 and 3 all mean the left button.
  static std::uint16_t button_of(std::uint16_t code) { return code == 2 || code == 3 ? code : 1; }

  // kind 1 presses, 2 releases; the rest leaves the list alone.
  static void remember(std::vector<std::uint16_t>& held, std::uint8_t kind, std::uint16_t code) {
    if (kind == 1 && std::find(held.begin(), held.end(), code) == held.end()) {
      held.push_back(code);
    } else if (kind == 2) {
      std::erase(held, code);
    }
  }

  std::vector<std::uint16_t> held_keys_;
  std::vector<std::uint16_t> held_buttons_;
};

}  // namespace

DesktopResult<std::unique_ptr<InputInjector>> open_input_injector() {
  return std::make_unique<SendInputInjector>();
}

}  // namespace vx::capture
