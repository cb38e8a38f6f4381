/*
 * Reports whether the desktop takes a virtual key: the two Super keys, Menu and Print Screen
 * always; Tab, F4 and Space only with Alt; Escape with Alt or Ctrl.
 */
#include "vx/capture/keyboard_grab.hpp"

namespace vx::capture {

bool desktop_takes_key(unsigned virtual_key, bool alt_down, bool ctrl_down) {
  constexpr unsigned kTab = 0x09, kEscape = 0x1B, kSpace = 0x20, kPrintScreen = 0x2C;
  constexpr unsigned kLeftSuper = 0x5B, kRightSuper = 0x5C, kMenu = 0x5D, kF4 = 0x73;
  switch (virtual_key) {
    case kLeftSuper:
    case kRightSuper:
    case kMenu:
    case kPrintScreen:
      return true;
    case kTab:
    case kF4:
    case kSpace:
      return alt_down;
    case kEscape:
      return alt_down || ctrl_down;
    default:
      return false;
  }
}

}  // namespace vx::capture
