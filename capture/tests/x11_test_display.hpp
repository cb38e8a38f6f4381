#pragma once
// The test side of the X11 back-end tests: its own connection to the test server
// ($VX_TEST_DISPLAY), windows painted in known colours, and waiting for what the
// server does in response to another connection, with a deadline.
// gtest before Xlib, whose macros (None, Bool) break gtest's templates.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vx::capture::testing {

// The display the tests run against, or null (the tests skip).
const char* test_display_name();

struct CloseDisplay {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

DisplayPtr open_test_display();

// Holds the test display to this process: ctest runs cases in parallel, and
// these move the pointer, cover the screen and resize it. Released when dropped.
class DisplayLock {
 public:
  explicit DisplayLock(const char* display_name);
  DisplayLock(const DisplayLock&) = delete;
  DisplayLock& operator=(const DisplayLock&) = delete;
  ~DisplayLock();

 private:
  int fd_ = -1;
};

// A case that has the test display to itself: locked against the other suites'
// processes, with a connection of its own. Skips without $VX_TEST_DISPLAY; a
// fixture that sets up more calls this SetUp first and stops when it skipped or
// failed.
class LockedDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_display_name() == nullptr) GTEST_SKIP() << "VX_TEST_DISPLAY not set";
    lock_.emplace(test_display_name());
    display_ = open_test_display();
    ASSERT_TRUE(display_);
  }

  std::optional<DisplayLock> lock_;
  DisplayPtr display_;
};

// An override-redirect window filled with one colour (0xRRGGBB), mapped and
// on screen once made; destroyed when dropped.
class PaintedWindow {
 public:
  PaintedWindow(Display* display, int x, int y, unsigned width, unsigned height, unsigned long rgb,
                long event_mask = 0);
  PaintedWindow(const PaintedWindow&) = delete;
  PaintedWindow& operator=(const PaintedWindow&) = delete;
  ~PaintedWindow();

  Window id() const { return window_; }

 private:
  Display* display_;
  Window window_;
};

// Polls `done` until it holds or the time is up (then false).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// The next event of one of the types, waiting at most `limit`.
std::optional<XEvent> next_event_of(
    Display* display, std::initializer_list<int> types,
    std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// A private Xvfb for tests that must break the server connection. Killed when dropped.
class PrivateXvfb {
 public:
  static std::optional<PrivateXvfb> start();
  PrivateXvfb(PrivateXvfb&& other) noexcept;
  PrivateXvfb& operator=(PrivateXvfb&&) = delete;
  ~PrivateXvfb();

  const std::string& name() const { return name_; }
  void kill_now();

 private:
  PrivateXvfb(int pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  int pid_ = -1;
  std::string name_;
};

}  // namespace vx::capture::testing
