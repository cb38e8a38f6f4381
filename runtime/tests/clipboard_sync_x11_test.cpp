// Clipboard text between two desktops: a host sync on one X display, a viewer sync
// on another, fragments handed across in memory. Copies and pastes are made by
// separate clipboard objects, standing in for the users' programs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "two_displays.hpp"
#include "vx/capture/clipboard.hpp"
#include "vx/runtime/clipboard_sync.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = ClipboardClock;

constexpr ClipboardGates kOpen{
    .clipboard = true, .view_only = false, .key_held = true, .route_ready = true};

struct Desktop {
  std::unique_ptr<capture::Clipboard> program;  // where the user copies and pastes
  std::unique_ptr<capture::Clipboard> loop;     // the session loop's own
  std::unique_ptr<ClipboardSync> sync;
  int sent = 0;
};

class ClipboardSyncX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto displays = testing::two_test_displays();
    if (!displays) {
      GTEST_SKIP() << testing::kTwoDisplaysNeeded;
    }
    open(host_, displays->host, ClipboardSide::host);
    open(viewer_, displays->viewer, ClipboardSide::viewer);
  }

  void open(Desktop& desktop, const std::string& display, ClipboardSide side) {
    auto program = capture::open_x11_clipboard(display);
    auto loop = capture::open_x11_clipboard(display);
    ASSERT_TRUE(program && loop);
    desktop.program = std::move(*program);
    desktop.loop = std::move(*loop);
    desktop.sync = std::make_unique<ClipboardSync>(side, *desktop.loop, Clock::now());
  }

  // Both loops' clipboard steps, as their passes would run them, until done()
  // holds or `limit` has passed; false on the limit.
  bool run_loops(const std::function<bool()>& done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pass(host_, viewer_);
      pass(viewer_, host_);
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  void pass(Desktop& from, Desktop& to) {
    from.sync->tick(Clock::now(), kOpen, [&](std::span<const std::uint8_t> payload) {
      ++from.sent;
      to.sync->on_fragment(payload, kOpen);
    });
  }

  static bool shows(Desktop& desktop, const std::string& text) {
    return desktop.program->clipboard_read() == text;
  }

  Desktop host_;
  Desktop viewer_;
};

TEST_F(ClipboardSyncX11Test, ACopyOnEitherDesktopIsPasteableOnTheOther) {
  const std::string there = "з хоста: " + std::string(5000, 'h');
  ASSERT_TRUE(host_.program->clipboard_write(there));
  ASSERT_TRUE(run_loops([&] { return shows(viewer_, there); }, 5s)) << "never arrived";

  const std::string back = "from the viewer";
  ASSERT_TRUE(viewer_.program->clipboard_write(back));
  ASSERT_TRUE(run_loops([&] { return shows(host_, back); }, 5s)) << "never arrived";

  // Each text travelled once: written text is not sent back.
  run_loops([] { return false; }, 600ms);
  EXPECT_EQ(host_.sent, 5);  // 5009 bytes in 1100-byte fragments
  EXPECT_EQ(viewer_.sent, 1);
  EXPECT_TRUE(shows(host_, back));
  EXPECT_TRUE(shows(viewer_, back));
}

}  // namespace
}  // namespace vx::runtime
