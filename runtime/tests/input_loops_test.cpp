// The viewer's presses and releases reach the host's desktop through a path that
// loses datagrams: a real viewer loop and a real host loop on loopback, each
// reading through a simulated network.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "loop_pair.hpp"
#include "vx/capture/testing/fake_input.hpp"
#include "vx/capture/testing/fake_screen.hpp"
#include "vx/runtime/input_queue.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using capture::DesktopFacilities;
using capture::DesktopResult;
using capture::testing::InjectedEvent;
using capture::testing::InputRecording;

DesktopFacilities recorded_desktop(std::shared_ptr<InputRecording> recording) {
  DesktopFacilities f;
  f.open_screen = [](std::uint32_t) -> DesktopResult<std::unique_ptr<capture::ScreenCapture>> {
    auto screen =
        std::make_unique<capture::testing::FakeScreen>(capture::CaptureRegion{0, 0, 64, 48});
    screen->otherwise(capture::testing::solid_frame(64, 48, 1, 2, 3)).every(16ms);
    return screen;
  };
  f.open_injector = [recording]() -> DesktopResult<std::unique_ptr<capture::InputInjector>> {
    return std::make_unique<capture::testing::RecordingInjector>(recording);
  };
  return f;
}

InputEvent ev(InputKind kind, std::uint16_t code, std::int32_t x = 0, std::int32_t y = 0) {
  return {.x = x, .y = y, .code = code, .kind = static_cast<std::uint8_t>(kind)};
}

// Clicks, a drag and typing, each press and its release queued together, as a
// quick hand and xdotool make them.
std::vector<std::vector<InputEvent>> typed_and_clicked() {
  std::vector<std::vector<InputEvent>> bursts;
  for (std::uint16_t key = 0x41; key < 0x41 + 12; ++key) {
    bursts.push_back({ev(InputKind::KeyDown, key), ev(InputKind::KeyUp, key)});
  }
  for (int i = 0; i < 6; ++i) {
    bursts.push_back({ev(InputKind::Move, 0, 10 + i, 20), ev(InputKind::ButtonDown, 1, 10 + i, 20),
                      ev(InputKind::ButtonUp, 1, 10 + i, 20)});
  }
  bursts.push_back({ev(InputKind::ButtonDown, 3, 30, 30), ev(InputKind::Move, 0, 40, 30),
                    ev(InputKind::Move, 0, 50, 30), ev(InputKind::ButtonUp, 3, 50, 30)});
  return bursts;
}

bool numbered(std::uint8_t kind) { return net::numbered_kind(kind); }

TEST(InputLoops, PressesAndReleasesArriveOnceAndInOrder) {
  struct Case {
    const char* what;
    double loss;
    bool viewer_speaks;
    bool every_event;  // moves too (nothing lost)
  };
  const Case cases[] = {
      {"a quarter of the viewer's datagrams lost", 0.25, true, false},
      {"a clean path", 0, true, true},
      {"a base-protocol viewer on a clean path", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto recording = std::make_shared<InputRecording>();
    testing::LoopPair loops(recorded_desktop(recording), {},
                            testing::LoopNetwork{
                                .to_host = {.seed = 11, .loss = c.loss},
                                .viewer_features = c.viewer_speaks ? kSpokenFeatures : 0,
                            });
    ASSERT_TRUE(loops.ready());
    ASSERT_TRUE(loops.connect(true));
    // The Hellos settle first, so the session is numbered throughout.
    loops.run_for(300ms);

    std::vector<InputEvent> made;
    for (const auto& burst : typed_and_clicked()) {
      append_input(*loops.viewer_state, burst);
      made.insert(made.end(), burst.begin(), burst.end());
      loops.run_for(20ms);
    }
    const auto want = [&] {
      std::vector<InjectedEvent> w;
      for (const auto& e : made) {
        if (c.every_event || numbered(e.kind)) w.push_back({e.kind, e.x, e.y, e.code, {}});
      }
      return w;
    }();
    const auto got = [&] {
      std::vector<InjectedEvent> g;
      for (auto e : recording->events()) {
        e.region = {};
        if (c.every_event || numbered(e.kind)) g.push_back(e);
      }
      return g;
    };
    loops.run_until([&] { return got().size() >= want.size(); }, 3s);
    loops.run_for(300ms);  // nothing more, and nothing twice
    EXPECT_EQ(got(), want);
  }
}

}  // namespace
}  // namespace vx::runtime
