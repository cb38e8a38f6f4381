// Where a viewer's event lands and what record it becomes, over the pure mapping;
// plus one real SendInput that moves this desktop's pointer.
#include <gtest/gtest.h>

#include "input_records.hpp"
#include "vx/capture/input.hpp"
#include "win32.hpp"
#include "wine.hpp"

namespace vx::capture::win {
namespace {

constexpr std::uint32_t kAbs = kMouseMove | kMouseVirtualDesk | kMouseAbsolute;
const CaptureRegion kPrimary{0, 0, 1920, 1080};
const VirtualDesktop kSingle{0, 0, 1920, 1080};
// A second monitor left of the primary: the virtual desktop spans -1920…1919.
const VirtualDesktop kTwoMonitors{-1920, 0, 3840, 1080};

TEST(MouseRecord, PositionsOverTheVirtualDesktop) {
  struct Case {
    std::int32_t x, y;
    VirtualDesktop desktop;
    std::int32_t dx, dy;
  };
  const Case cases[] = {
      {0, 0, kSingle, 0, 0},
      {1919, 1079, kSingle, 65535, 65535},
      {960, 540, kSingle, 32784, 32797},
      {5000, 5000, kSingle, 65535, 65535},  // beyond the output: its last pixel
      {-1, 10, kSingle, 65535, 607},        // negative compares as unsigned: right edge
      {0, 0, kTwoMonitors, 32776, 0},
      {0, 0, {0, 0, 1, 1}, 0, 0},  // a one-pixel desktop divides by one, not zero
  };
  for (const auto& c : cases) {
    const auto record = mouse_record(0, c.x, c.y, 0, kPrimary, c.desktop);
    EXPECT_EQ(record.dx, c.dx) << c.x << "," << c.y;
    EXPECT_EQ(record.dy, c.dy) << c.x << "," << c.y;
    EXPECT_EQ(record.flags, kAbs);
  }
}

TEST(MouseRecord, ButtonsAndWheel) {
  struct Case {
    std::uint8_t kind;
    std::uint16_t code;
    std::uint32_t extra_flags;
    std::int32_t data;
  };
  const Case cases[] = {
      {1, 1, kMouseLeftDown, 0},      {1, 0, kMouseLeftDown, 0},
      {1, 7, kMouseLeftDown, 0},      {1, 2, kMouseRightDown, 0},
      {1, 3, kMouseMiddleDown, 0},    {2, 1, kMouseLeftUp, 0},
      {2, 2, kMouseRightUp, 0},       {2, 3, kMouseMiddleUp, 0},
      {3, 0xFF88, kMouseWheel, -120}, {3, 120, kMouseWheel, 120},
      {3, 360, kMouseWheel, 360},     {3, 0x7FFF, kMouseWheel, 360},  // a few notches at most
      {3, 0x8000, kMouseWheel, -360},
  };
  for (const auto& c : cases) {
    const auto record = mouse_record(c.kind, 10, 10, c.code, kPrimary, kSingle);
    EXPECT_EQ(record.flags, kAbs | c.extra_flags) << int(c.kind) << "/" << c.code;
    EXPECT_EQ(record.data, c.data) << int(c.kind) << "/" << c.code;
  }
}

TEST(KeyRecord, ScanCodesAndTheExtendedFlag) {
  struct Case {
    std::uint16_t vk;
    std::uint32_t scan_ex, scan;
    bool up;
    KeyRecord want;
  };
  const Case cases[] = {
      {46, 0xE053, 0x53, false, {0x53, kKeyScanCode | kKeyExtended}},  // Delete on Windows
      {46, 0x0053, 0x53, false, {0x53, kKeyScanCode | kKeyExtended}},  // as Wine maps it
      {65, 0x001E, 0x1E, false, {0x1E, kKeyScanCode}},                 // A
      {65, 0x001E, 0x1E, true, {0x1E, kKeyScanCode | kKeyUp}},
      {13, 0x0000, 0x1C, false, {0x1C, kKeyScanCode}},  // the plain table when _EX has none
      {173, 0xE020, 0x20, true, {0x20, kKeyScanCode | kKeyExtended | kKeyUp}},  // by prefix
      {165, 0x0038, 0x38, false, {0x38, kKeyScanCode | kKeyExtended}},          // right Alt
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_record(c.vk, c.scan_ex, c.scan, c.up), c.want) << c.vk;
  }
}

TEST(SendInputInjector, MovesThePointerAndIgnoresUnknownKinds) {
  auto injector = open_input_injector();
  ASSERT_TRUE(injector);
  const CaptureRegion region{GetSystemMetrics(SM_XVIRTUALSCREEN),
                             GetSystemMetrics(SM_YVIRTUALSCREEN),
                             static_cast<std::uint32_t>(GetSystemMetrics(SM_CXVIRTUALSCREEN)),
                             static_cast<std::uint32_t>(GetSystemMetrics(SM_CYVIRTUALSCREEN))};
  if (region.width < 200 || region.height < 200) {
    GTEST_SKIP() << "no desktop to move a pointer on";
  }
  ASSERT_TRUE((*injector)->inject_input(0, 100, 150, 0, region));
  POINT at{};
  ASSERT_TRUE(GetCursorPos(&at));
  // Normalised positions round down by at most a pixel.
  EXPECT_NEAR(at.x, region.left + 100, 1);
  EXPECT_NEAR(at.y, region.top + 150, 1);
  EXPECT_TRUE((*injector)->inject_input(6, 0, 0, 0, region));
  EXPECT_TRUE((*injector)->inject_input(255, 0, 0, 0, region));
}

TEST(SendInputInjector, DeleteIsExtendedOnWindows) {
  VX_SKIP_UNDER_WINE("MapVirtualKeyW gives 0x0053 for Delete, without the E0 prefix");
  EXPECT_EQ(MapVirtualKeyW(VK_DELETE, MAPVK_VK_TO_VSC_EX), 0xE053u);
}

}  // namespace
}  // namespace vx::capture::win
