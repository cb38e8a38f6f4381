#include "input_records.hpp"

#include <algorithm>

#include "frame_to_desktop.hpp"

namespace vx::capture::win {
namespace {

// 0 and 65535 are the virtual desktop's first and last pixel.
std::int32_t normalise(std::int32_t position, std::int32_t origin, std::int32_t extent) {
  const std::int64_t span = std::max<std::int64_t>(static_cast<std::int64_t>(extent) - 1, 1);
  const std::int64_t scaled = (static_cast<std::int64_t>(position) - origin) * 65535 / span;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(scaled, 0, 65535));
}

std::uint32_t button_flags(bool down, std::uint16_t code) {
  switch (code) {
    case 2:
      return down ? kMouseRightDown : kMouseRightUp;
    case 3:
      return down ? kMouseMiddleDown : kMouseMiddleUp;
    default:
      return down ? kMouseLeftDown : kMouseLeftUp;
  }
}

// Keys whose scan code needs the extended prefix although the system's table may
// not say so: navigation, Windows keys, numeric-pad divide, Num Lock, right Ctrl/Alt.
bool extended_by_key(std::uint16_t vk) {
  return (vk >= 33 && vk <= 40) || vk == 45 || vk == 46 || vk == 47 || vk == 91 || vk == 92 ||
         vk == 111 || vk == 144 || vk == 163 || vk == 165;
}

}  // namespace

MouseRecord mouse_record(std::uint8_t kind, std::int32_t x, std::int32_t y, std::uint16_t code,
                         const CaptureRegion& region, const VirtualDesktop& desktop) {
  MouseRecord record;
  const DesktopPoint at = frame_to_desktop(x, y, region);
  record.dx = normalise(at.x, desktop.left, desktop.width);
  record.dy = normalise(at.y, desktop.top, desktop.height);
  record.flags = kMouseMove | kMouseVirtualDesk | kMouseAbsolute;
  if (kind == 1 || kind == 2) {
    record.flags |= button_flags(kind == 1, code);
  } else if (kind == 3) {
    record.flags |= kMouseWheel;
    record.data = limit_wheel_delta(static_cast<std::int16_t>(code));
  }
  return record;
}

KeyRecord key_record(std::uint16_t vk, std::uint32_t scan_ex, std::uint32_t scan, bool up) {
  const std::uint32_t s = scan_ex != 0 ? scan_ex : scan;
  const bool extended = (s >= 0xE000 && s <= 0xE0FF) || extended_by_key(vk);
  KeyRecord record;
  record.scan = static_cast<std::uint16_t>(s & 0xFF);
  record.flags = kKeyScanCode | (extended ? kKeyExtended : 0) | (up ? kKeyUp : 0);
  return record;
}

}  // namespace vx::capture::win
