// Which keys a grab must take from the desktop: the ones the desktop acts on before
// the focused window sees them, and no others, so ordinary typing is untouched.
#include <gtest/gtest.h>

#include "vx/capture/keyboard_grab.hpp"

namespace vx::capture {
namespace {

TEST(KeyboardGrab, TakesTheDesktopsShortcutsAndNothingElse) {
  struct Case {
    unsigned key;
    bool alt, ctrl, taken;
  };
  const Case cases[] = {
      {0x5B, false, false, true},   // left Windows/Super key
      {0x5C, false, false, true},   // right one
      {0x2C, false, false, true},   // Print Screen
      {0x5D, false, false, true},   // context menu key
      {0x09, true, false, true},    // Alt+Tab
      {0x09, false, false, false},  // Tab alone is typing
      {0x73, true, false, true},    // Alt+F4
      {0x73, false, false, false},  // F4 alone
      {0x1B, false, true, true},    // Ctrl+Esc
      {0x1B, true, false, true},    // Alt+Esc
      {0x1B, false, false, false},  // Esc alone
      {0x20, true, false, true},    // Alt+Space (the window menu)
      {0x41, true, true, false},    // Ctrl+Alt+A: the focused window's
      {0x12, false, false, false},  // Alt itself reaches the window anyway
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.key << " alt " << c.alt << " ctrl " << c.ctrl);
    EXPECT_EQ(desktop_takes_key(c.key, c.alt, c.ctrl), c.taken);
  }
}

}  // namespace
}  // namespace vx::capture
