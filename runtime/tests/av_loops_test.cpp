// Sound and clipboard between a real host loop and a real viewer loop on loopback,
// brokered by an in-process control plane. Each side has its own sound sink and its
// own X display, as two PCs would.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "local_control_plane.hpp"
#include "loop_pair.hpp"
#include "two_displays.hpp"
#include "vx/capture/clipboard.hpp"
#include "vx/capture/testing/fake_screen.hpp"
#include "vx/capture/testing/sound_check.hpp"
#include "vx/capture/testing/sound_server.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/viewer_loop.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using capture::DesktopFacilities;
using capture::DesktopResult;
using testing::LoopPair;

DesktopFacilities host_desktop() {
  DesktopFacilities f;
  f.open_screen = [](std::uint32_t) -> DesktopResult<std::unique_ptr<capture::ScreenCapture>> {
    auto screen = std::make_unique<capture::testing::FakeScreen>();
    screen->otherwise(capture::testing::solid_frame(64, 48, 1, 2, 3)).every(16ms);
    return screen;
  };
  return f;
}

// A tone played into the host's speakers comes out of the viewer's, and both
// statistics lines can say that sound runs. A viewer without the key exchange
// gets picture and sound as well, under the control plane's key.
class AvLoopsSound : public ::testing::TestWithParam<bool> {};

TEST_P(AvLoopsSound, ToneFromHostSinkReachesViewerSink) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no sound server";
  const bool viewer_speaks = GetParam();
  const auto pid = std::to_string(::getpid());
  const capture::testing::ExtraSink host_sink("vx_loop_host_" + pid, "s16le", 48000, 2);
  const capture::testing::ExtraSink viewer_sink("vx_loop_viewer_" + pid, "s16le", 48000, 2);
  ASSERT_TRUE(host_sink.loaded() && viewer_sink.loaded());
  const capture::AudioPlace host_place{.server = "", .sink = host_sink.name()};
  const capture::AudioPlace viewer_place{.server = "", .sink = viewer_sink.name()};

  auto host_side = host_desktop();
  host_side.open_loopback = [=] { return capture::open_loopback_capture(host_place); };
  DesktopFacilities viewer_side;
  viewer_side.open_audio_output = [=] { return capture::open_audio_output(viewer_place); };
  LoopPair loops(std::move(host_side), std::move(viewer_side), viewer_speaks);
  ASSERT_TRUE(loops.ready());
  EXPECT_TRUE(loops.host_state->host_audio.load());
  EXPECT_TRUE(loops.viewer_state->viewer_audio.load());
  ASSERT_TRUE(loops.connect(true));

  auto speakers = capture::open_audio_output(host_place);
  ASSERT_TRUE(speakers) << speakers.error().display();
  auto ears = capture::open_loopback_capture(viewer_place);
  ASSERT_TRUE(ears) << ears.error().display();
  ASSERT_TRUE(capture::testing::warm_up(**ears));

  capture::testing::TonePlayer player(**speakers, 660, 12000, 2, 48000);
  capture::testing::Recording heard;
  const auto end = PathClock::now() + 1500ms;
  while (PathClock::now() < end) {
    ASSERT_TRUE(player.turn());
    loops.pass();
    ASSERT_TRUE(capture::testing::drain(**ears, heard));
  }
  EXPECT_TRUE(loops.host_state->host_audio.load());
  EXPECT_TRUE(loops.viewer_state->viewer_audio.load());
  const auto tone = capture::testing::check_tone(heard, 660);
  ASSERT_TRUE(tone) << "no tone in " << heard.samples.size() << " samples";
  EXPECT_NEAR(tone->at_frequency, 12000, 12000 * 0.2);
  EXPECT_LT(tone->at_octave, 12000 * 0.1);
  EXPECT_GT(loops.viewer_state->picture_serial.load(), 0u);
  const SessionKey key = viewer_speaks ? SessionKey::EndToEndNoPassword : SessionKey::Server;
  EXPECT_EQ(loops.host_state->host.session_key.load(), key);
  EXPECT_EQ(loops.viewer_state->viewer.session_key.load(), key);
}

INSTANTIATE_TEST_SUITE_P(KeyExchange, AvLoopsSound, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Spoken" : "BaseProtocol"; });

// Copies made by programs on two X displays, one per side; each loop has its own
// connection to its display's clipboard.
class AvLoopsClipboard : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const auto displays = testing::two_test_displays();
    if (!displays) {
      GTEST_SKIP() << testing::kTwoDisplaysNeeded;
    }
    host_display_ = displays->host;
    viewer_display_ = displays->viewer;
    auto host_program = capture::open_x11_clipboard(host_display_);
    auto viewer_program = capture::open_x11_clipboard(viewer_display_);
    ASSERT_TRUE(host_program && viewer_program);
    host_program_ = std::move(*host_program);
    viewer_program_ = std::move(*viewer_program);
  }

  DesktopFacilities with_clipboard(DesktopFacilities f, const std::string& display) {
    f.open_clipboard = [display] { return capture::open_x11_clipboard(display); };
    return f;
  }

  // Copies on one side and waits for the text to be pasteable on the other.
  static bool crosses(LoopPair& loops, capture::Clipboard& from, capture::Clipboard& to,
                      const std::string& text, std::chrono::milliseconds limit) {
    if (!from.clipboard_write(text)) return false;
    const auto copied = PathClock::now();
    const bool arrived = loops.run_until([&] { return to.clipboard_read() == text; }, limit);
    if (arrived) {
      std::printf("copy to pasteable: %.0f ms\n",
                  std::chrono::duration<double, std::milli>(PathClock::now() - copied).count());
    }
    return arrived;
  }

  std::string host_display_;
  std::string viewer_display_;
  std::unique_ptr<capture::Clipboard> host_program_;
  std::unique_ptr<capture::Clipboard> viewer_program_;
};

// Both ways with control; a view-only viewer still receives the host's text but
// never sends its own.
TEST_P(AvLoopsClipboard, CopyOnOneSideIsPasteableOnTheOther) {
  const bool view_only = GetParam();
  LoopPair loops(with_clipboard(host_desktop(), host_display_),
                 with_clipboard({}, viewer_display_));
  ASSERT_TRUE(loops.ready());
  ASSERT_TRUE(loops.connect(!view_only));
  ASSERT_EQ(loops.viewer_state->viewer.view_only.load(), view_only);

  const std::string from_host = view_only ? "host text, view only ✓" : "host text ✓";
  EXPECT_TRUE(crosses(loops, *host_program_, *viewer_program_, from_host, 3s));

  const std::string from_viewer = view_only ? "viewer text, view only" : "viewer text ✓";
  if (view_only) {
    EXPECT_FALSE(crosses(loops, *viewer_program_, *host_program_, from_viewer, 1s));
    EXPECT_EQ(host_program_->clipboard_read(), from_host);
  } else {
    EXPECT_TRUE(crosses(loops, *viewer_program_, *host_program_, from_viewer, 3s));
  }
}

INSTANTIATE_TEST_SUITE_P(Control, AvLoopsClipboard, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ViewOnly" : "Full"; });

}  // namespace
}  // namespace vx::runtime
