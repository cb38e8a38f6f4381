// The window's place, title and modes, and what the side panel keeps in sight:
// the pure rules, and the panel drawn at the window's first size with the
// program's own fonts.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <string_view>
#include <vector>

#include "ui/fonts.hpp"
#include "ui/panels.hpp"
#include "ui/window_mode.hpp"

namespace vx::app::ui {
namespace {

TEST(WindowMode, FullScreenGoesToTheMonitorHoldingMostOfTheWindow) {
  const std::vector<DesktopRect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    DesktopRect window;
    std::size_t monitor;
  };
  const Case cases[] = {
      {{100, 100, 1100, 860}, 0}, {{2000, 50, 800, 600}, 1},
      {{1500, 0, 1100, 860}, 1},  // 420 columns on the first, 680 on the second
      {{1400, 0, 1040, 860}, 0},  // an even split goes to the first
      {{-3000, 0, 800, 600}, 0},  // off every monitor: the nearest
      {{5000, 900, 800, 600}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window.x);
    EXPECT_EQ(monitor_under(c.window, two), c.monitor);
  }
  EXPECT_EQ(monitor_under({0, 0, 10, 10}, {}), std::nullopt);
}

TEST(WindowMode, ARememberedPlaceIsUsedOnlyWhereItCanBeReached) {
  const std::vector<DesktopRect> areas{{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
  struct Case {
    WindowPlacement saved;
    bool used;
  };
  const Case cases[] = {
      {{100, 80, 1100, 860}, true},    {{2500, 100, 700, 500}, true},  // on the second monitor
      {{1850, 100, 700, 500}, true},    // its grip spans both monitors
      {{-1000, 100, 700, 500}, false},  // a monitor that has gone
      {{1800, 1000, 700, 500}, false},  // only a sliver of the title area shows
      {{100, 1035, 700, 500}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved.x);
    const auto used = usable_placement(c.saved, areas);
    EXPECT_EQ(used.has_value(), c.used);
    if (used) {
      EXPECT_EQ(*used, (DesktopRect{c.saved.x, c.saved.y, c.saved.width, c.saved.height}));
    }
  }
}

TEST(WindowMode, TheFirstSizeFitsTheMonitor) {
  EXPECT_EQ(first_placement({0, 0, 1920, 1080}, 1100, 860, 800, 520),
            (DesktopRect{410, 110, 1100, 860}));
  EXPECT_EQ(first_placement({0, 27, 1366, 741}, 1100, 860, 800, 520),
            (DesktopRect{133, 75, 1100, 645}));
  EXPECT_EQ(first_placement({0, 0, 800, 480}, 1100, 860, 800, 520), (DesktopRect{0, 0, 800, 520}));
}

TEST(WindowMode, TitleNamesTheHostWhileViewing) {
  EXPECT_EQ(window_title(false, "123 456 789"), "Velantrix");
  EXPECT_EQ(window_title(true, " 123 456 789 "), "Velantrix — 123 456 789");
  EXPECT_EQ(window_title(true, "  "), "Velantrix");
}

TEST(WindowMode, TheReleaseChordIsCtrlAltShiftTogether) {
  struct Case {
    std::vector<int> pressed;
    bool chord;
  };
  const Case cases[] = {
      {{GLFW_KEY_LEFT_CONTROL, GLFW_KEY_LEFT_ALT, GLFW_KEY_LEFT_SHIFT}, true},
      {{GLFW_KEY_RIGHT_SHIFT, GLFW_KEY_RIGHT_CONTROL, GLFW_KEY_LEFT_ALT}, true},
      {{GLFW_KEY_LEFT_CONTROL, GLFW_KEY_LEFT_ALT, GLFW_KEY_TAB}, false},
      {{GLFW_KEY_LEFT_ALT, GLFW_KEY_TAB}, false},
      {{GLFW_KEY_LEFT_SUPER}, false},
  };
  for (const Case& c : cases) {
    TypedKeys typed;
    for (int key : c.pressed) typed.record(key, GLFW_PRESS);
    EXPECT_EQ(release_chord(typed), c.chord) << c.pressed.front();
  }
}

// The side panel in a window of the first size on a 1920 x 1080 monitor (and in the
// smallest window), with the program's fonts, during a session that failed: what
// the toolkit draws inside the window is read back through its text log, which
// leaves out what falls outside.
class PanelAtTheFirstSize : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DeltaTime = 1.0f / 60;
    auto fonts = load_fonts(1.0f);
    ASSERT_TRUE(fonts) << fonts.error().message;
    fonts_ = *fonts;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

    app_.shared = runtime::make_shared_state();
    app_.status = "сесія 0f3c2a9e-7d";
    app_.device_code = "123 456 789";
    app_.connection_password = "QW7RT2";
    runtime::SharedState& shared = *app_.shared;
    shared.encoder_label.store("OpenH264 (software)");
    shared.viewer_running.store(true);
    shared.viewer.files.store(true);
    shared.viewer.clipboard.store(true);
    shared.viewer_link.active.store(true);
    shared.viewer_error.store(std::string(kConnectUrl) +
                              ": status code 403: wrong connection password");
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // The side panel in a window of its width and the window's height, as the main
  // window places it (the toolkit ends a text log with the window it began in).
  // The log holds every text drawn, also what lies outside the window: what can be
  // seen follows from where the rows scroll to and where the footer ends.
  std::string shown(ImVec2 display) {
    ImGui::GetIO().DisplaySize = display;
    std::string text;
    for (int frame = 0; frame < 3; ++frame) {
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(320, display.y));
      ImGui::Begin("##side-under-test", nullptr,
                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoScrollbar |
                       ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings);
      ImGui::LogToBuffer();
      draw_side_panel(app_, fonts_, 1.0f, actions_);
      text = GImGui->LogBuffer.c_str();
      std::erase(text, '\r');
      const ImGuiWindow* side = ImGui::GetCurrentWindow();
      footer_fits_ = side->DC.CursorMaxPos.y <= side->Pos.y + side->Size.y;
      ImGui::End();
      for (const ImGuiWindow* window : GImGui->Windows) {
        if (std::string_view(window->Name).find("##rows") != std::string_view::npos) {
          rows_scroll_ = window->ScrollMax.y;
        }
      }
      ImGui::Render();
    }
    return text;
  }

  // The whole window's texts: those outside the side panel and the view's.
  std::string shown_in_main_window(ImVec2 display) {
    ImGui::GetIO().DisplaySize = display;
    std::string text;
    for (int frame = 0; frame < 3; ++frame) {
      ImGui::NewFrame();
      draw_main_window(app_, fonts_, 1.0f, actions_, view_, typed_);
      ImGui::Render();
      // Every window drawn this frame, by name: the side panel's among them or not.
      text.clear();
      for (ImGuiWindow* window : GImGui->Windows) {
        if (window->WasActive) text += std::string(window->Name) + "\n";
      }
    }
    return text;
  }

  static constexpr const char* kConnectUrl = "http://127.0.0.1:40111/api/v1/sessions/connect";
  AppState app_;
  Fonts fonts_;
  HostActions actions_;
  RemoteView view_;
  TypedKeys typed_;
  bool footer_fits_ = false;  // the footer ends inside the window
  float rows_scroll_ = -1;    // how far the rows can scroll: 0 when they all show
};

TEST_F(PanelAtTheFirstSize, TheConnectErrorAndTheStatisticsAreInSight) {
  const DesktopRect first =
      first_placement({0, 0, 1920, 1080}, kFirstWidth, kFirstHeight, 800, 520);
  const std::string text = shown(ImVec2(float(first.width), float(first.height)));
  EXPECT_NE(text.find("Неправильний пароль хоста"), std::string::npos) << text;
  EXPECT_EQ(text.find(kConnectUrl), std::string::npos) << "the address only on hover\n" << text;
  EXPECT_NE(text.find("Перегляд 0 FPS"), std::string::npos) << text;
  EXPECT_NE(text.find("Втрати 0.0 %"), std::string::npos) << text;
  EXPECT_NE(text.find("сесія 0f3c2a9e-7d"), std::string::npos) << text;
  EXPECT_TRUE(footer_fits_);
  EXPECT_EQ(rows_scroll_, 0.0f) << "every row shows at the first size";

  // In the smallest window the rows scroll; the footer with the error stays in sight.
  const std::string small = shown(ImVec2(800, 520));
  EXPECT_NE(small.find("Неправильний пароль хоста"), std::string::npos) << small;
  EXPECT_TRUE(footer_fits_);
  EXPECT_GT(rows_scroll_, 0.0f);
}

// In full screen the view takes the whole window: no side panel row is drawn.
TEST_F(PanelAtTheFirstSize, FullScreenHidesTheSidePanel) {
  std::string windows = shown_in_main_window(ImVec2(1100, 980));
  EXPECT_NE(windows.find("##side"), std::string::npos) << windows;
  app_.view_window.full_screen = true;
  windows = shown_in_main_window(ImVec2(1920, 1080));
  EXPECT_EQ(windows.find("##side"), std::string::npos) << windows;
  EXPECT_NE(windows.find("##remote"), std::string::npos) << windows;
}

}  // namespace
}  // namespace vx::app::ui
