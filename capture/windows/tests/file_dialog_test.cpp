// The open dialog on its own thread, owned by a window of the test's thread as the
// program's window owns it: modal to that window, and closed and joined when the
// dialog object goes, even while the owner's thread is the one that waits.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cwchar>
#include <memory>
#include <thread>
#include <vector>

#include "vx/capture/files.hpp"
#include "win32.hpp"

namespace vx::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends rather than hangs: Wine on a display without a window manager waits 2 s for
// each shown window it hides, so the bound leaves room for that.
constexpr auto kEnds = 8s;

HWND to_hwnd(WindowRef window) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
}

// A top-level window of the calling thread, destroyed with the object.
class TestWindow {
 public:
  explicit TestWindow(bool shown)
      : window_(CreateWindowExW(0, L"STATIC", L"vx owner",
                                WS_OVERLAPPEDWINDOW | (shown ? WS_VISIBLE : 0), 0, 0, 320, 200,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr)) {}
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow() {
    if (window_ != nullptr) {
      DestroyWindow(window_);
    }
  }
  HWND get() const { return window_; }

 private:
  HWND window_;
};

// Serves this thread's messages, as the program's frame loop does.
void pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

BOOL CALLBACK collect_dialog(HWND window, LPARAM found) {
  std::array<wchar_t, 16> name{};
  if (IsWindowVisible(window) &&
      GetClassNameW(window, name.data(), static_cast<int>(name.size())) > 0 &&
      std::wcscmp(name.data(), L"#32770") == 0) {
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  }
  return TRUE;
}

// This process's shown dialog windows.
std::vector<HWND> shown_dialogs() {
  std::vector<HWND> found;
  EnumWindows(&collect_dialog, reinterpret_cast<LPARAM>(&found));
  std::erase_if(found, [](HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process != GetCurrentProcessId();
  });
  return found;
}

TEST(FileDialogOwner, IsTheThreadsShownUnownedWindow) {
  EXPECT_EQ(top_window_of_this_thread(), WindowRef::none);
  TestWindow hidden(false);
  EXPECT_EQ(top_window_of_this_thread(), WindowRef::none);
  TestWindow shown(true);
  ASSERT_NE(shown.get(), nullptr);
  EXPECT_EQ(to_hwnd(top_window_of_this_thread()), shown.get());
  WindowRef elsewhere = WindowRef::none;
  std::thread([&] { elsewhere = top_window_of_this_thread(); }).join();
  EXPECT_EQ(elsewhere, WindowRef::none);  // another thread's window is not its own
}

TEST(FileDialog, IsModalToItsOwnerAndClosesWhenDropped) {
  TestWindow owner(true);
  ASSERT_NE(owner.get(), nullptr);
  auto dialog = std::make_unique<FileDialog>(top_window_of_this_thread());
  ASSERT_TRUE(dialog->open());
  std::vector<HWND> shown;
  const auto until = Clock::now() + 10s;
  while (shown.empty() && dialog->is_open() && Clock::now() < until) {
    pump();
    std::this_thread::sleep_for(10ms);
    shown = shown_dialogs();
  }
  if (shown.empty()) {
    GTEST_SKIP() << "no desktop to show the dialog on";
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(GetWindow(shown.front(), GW_OWNER), owner.get());
  pump();
  EXPECT_FALSE(IsWindowEnabled(owner.get()));  // modal to the program's window

  // The owner's thread waits here, serving nothing but what the wait serves; the
  // closing dialog's message to re-enable its owner must still be answered.
  const auto started = Clock::now();
  dialog.reset();
  EXPECT_LT(Clock::now() - started, kEnds);
  EXPECT_TRUE(shown_dialogs().empty());
  EXPECT_TRUE(IsWindowEnabled(owner.get()));
}

TEST(FileDialog, DroppedBeforeItShowsEndsAtOnce) {
  TestWindow owner(true);
  const auto started = Clock::now();
  {
    FileDialog dialog(top_window_of_this_thread());
    ASSERT_TRUE(dialog.open());
  }
  EXPECT_LT(Clock::now() - started, kEnds);
  EXPECT_TRUE(shown_dialogs().empty());
}

}  // namespace
}  // namespace vx::capture
