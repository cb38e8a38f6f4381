#pragma once
// The arithmetic of injecting one viewer event on Windows, free of Windows headers
// so it is tested as a table: the absolute mouse position over the virtual
// desktop, the mouse flags per event, and the scan-code record of a key. The flag
// values are the platform's own (input_sendinput.cpp checks them against it).
#include <cstdint>

#include "vx/capture/screen.hpp"

namespace vx::capture::win {

inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

// The rectangle of all monitors, as GetSystemMetrics reports it.
struct VirtualDesktop {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct MouseRecord {
  std::int32_t dx = 0;  // 0–65535 across the virtual desktop
  std::int32_t dy = 0;
  std::uint32_t flags = 0;
  std::int32_t data = 0;  // the wheel delta, limited and sign-extended

  friend bool operator==(const MouseRecord&, const MouseRecord&) = default;
};

struct KeyRecord {
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;

  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// For event kinds 0–3 (move, button down, button up, wheel); nothing else.
MouseRecord mouse_record(std::uint8_t kind, std::int32_t x, std::int32_t y, std::uint16_t code,
                         const CaptureRegion& region, const VirtualDesktop& desktop);

// For key down or up of virtual key `vk`, given what MapVirtualKeyW answered for
// it with MAPVK_VK_TO_VSC_EX (`scan_ex`) and with MAPVK_VK_TO_VSC (`scan`).
KeyRecord key_record(std::uint16_t vk, std::uint32_t scan_ex, std::uint32_t scan, bool up);

}  // namespace vx::capture::win
