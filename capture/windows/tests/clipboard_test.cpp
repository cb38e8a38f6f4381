// The Windows clipboard through the back-end, against the system clipboard (Wine's
// is shared with the X server of $DISPLAY).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vx/capture/clipboard.hpp"
#include "win32.hpp"

namespace vx::capture {
namespace {

// Puts raw UTF-16 units on the clipboard, bypassing the back-end's own checks.
bool put_units(const std::wstring& units) {
  // Fails when the clipboard cannot be opened, for example while another window holds it open;
  // callers assert on the false result.
  if (!OpenClipboard(nullptr)) {
    return false;
  }
  // Emptying first makes this process the clipboard's owner, which SetClipboardData needs.
  EmptyClipboard();
  // The size includes the terminating null, so even the empty case allocates one unit: 262144
  // units take 524290 bytes.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (units.size() + 1) * sizeof(wchar_t));
  std::memcpy(GlobalLock(block), units.c_str(), (units.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(block);
  const bool set = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  // Once SetClipboardData succeeds the system owns the block, so it is freed here only on failure.
  if (!set) {
    GlobalFree(block);
  }
  CloseClipboard();
  return set;
}

std::wstring repeat(wchar_t unit, std::size_t count) { return std::wstring(count, unit); }

class WindowsClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_clipboard();
    ASSERT_TRUE(opened);
    clipboard_ = std::move(*opened);
    // The back-end opened, but the tests also write through the system clipboard directly; it is
    // closed at once so put_units can open it again.
    if (!OpenClipboard(nullptr)) {
      GTEST_SKIP() << "no clipboard to test with";
    }
    CloseClipboard();
  }
  std::unique_ptr<Clipboard> clipboard_;
};

TEST_F(WindowsClipboardTest, ReadsWithinTheSizeLimit) {
  struct Case {
    const char* what;
    std::wstring units;
    std::size_t want_bytes;  // 0: nothing
  };
  const wchar_t cyrillic = L'\x0416';  // two UTF-8 bytes
  // The limit counts UTF-8 bytes, not UTF-16 units: 262145 ASCII bytes are refused, and 140000
  // Cyrillic units are refused because they make 280000 bytes.
  const Case cases[] = {
      {"empty", L"", 0},
      {"262144 ASCII", repeat(L'a', 262144), 262144},
      {"262145 ASCII", repeat(L'a', 262145), 0},
      {"100000 Cyrillic", repeat(cyrillic, 100000), 200000},
      {"140000 Cyrillic", repeat(cyrillic, 140000), 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(put_units(c.units)) << c.what;
    auto text = clipboard_->clipboard_read();
    // A want_bytes of 0 means the read fails, for empty text as well as for text over the limit.
    if (c.want_bytes == 0) {
      EXPECT_FALSE(text) << c.what;
    } else {
      ASSERT_TRUE(text) << c.what;
      EXPECT_EQ(text->size(), c.want_bytes) << c.what;
    }
  }
}

TEST_F(WindowsClipboardTest, LoneSurrogateReadsAsReplacement) {
  // The high surrogate 0xD800 is followed by 'b' rather than a low surrogate, so it is unpaired.
  ASSERT_TRUE(put_units(std::wstring(L"a") + wchar_t(0xD800) + L"b"));
  // The literal is split because "\xBDb" would be read as one longer hex escape.
  EXPECT_EQ(clipboard_->clipboard_read(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(WindowsClipboardTest, WritesRoundTripAndAdvanceTheSequence) {
  const std::uint32_t before = clipboard_->clipboard_sequence();
  // The emoji is a surrogate pair in UTF-16, so the round trip checks pairing in both directions.
  const std::string text = "Привіт, світ 😀";
  ASSERT_TRUE(clipboard_->clipboard_write(text));
  EXPECT_NE(clipboard_->clipboard_sequence(), before);
  EXPECT_EQ(clipboard_->clipboard_read(), text);
  // 262144 bytes is the largest write accepted; one more byte is refused below.
  EXPECT_TRUE(clipboard_->clipboard_write(std::string(262144, 'x')));
}

TEST_F(WindowsClipboardTest, WriteRefusesEmptyAndOverlongText) {
  // Empty and overlong text are refused with the same error text.
  for (const std::string& text : {std::string(), std::string(262145, 'x')}) {
    auto written = clipboard_->clipboard_write(text);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "input: clipboard size");
  }
}

}  // namespace
}  // namespace vx::capture
