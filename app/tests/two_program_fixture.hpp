#pragma once
// Two whole programs, each on its own display with its own profile, and one local
// control plane: B connects to A with A's code and password, shows A's screen,
// and its clicks and keys reach an X client on A. B's window is driven through
// XTest (xdotool), as a person would use it. Needs VX_TEST_DISPLAY and
// VX_TEST_DISPLAY_2 (scripts/test starts both); skips while either is missing.
// The tests differ in how program B is started.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "desktop_fixture.hpp"
#include "x11_test_scene.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::slurp;
using testing::spit;

using capture::Rgb;
// Where a window's client area sits on its display.
struct Origin {
  int x = 0, y = 0;
};

// A copy of part of a display, read in coordinates relative to an origin (B's
// window need not sit at the display's corner).
class Snapshot {
 public:
  Snapshot(const std::string& display, int x, int y, int width, int height, Origin origin = {})
      : shot_(display, origin.x + x, origin.y + y, static_cast<unsigned>(width),
              static_cast<unsigned>(height)),
        origin_(origin) {}
  Rgb at(int x, int y) const { return shot_.at(origin_.x + x, origin_.y + y); }

 private:
  capture::RootSnapshot shot_;
  Origin origin_;
};

bool near(Rgb a, Rgb b, int tolerance = 28) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::uint32_t pixel_of(Rgb c) {
  return (static_cast<std::uint32_t>(c.r) << 16) | (static_cast<std::uint32_t>(c.g) << 8) |
         static_cast<std::uint32_t>(c.b);
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Keeps what B's window showed as a PPM picture when VX_TEST_ARTIFACTS names a
// folder, for a person to look at after the run.
void keep_picture(const Snapshot& s, int width, int height, const std::string& name) {
  const char* folder = std::getenv("VX_TEST_ARTIFACTS");
  if (folder == nullptr) return;
  std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = s.at(x, y);
      out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
    }
  }
}

// An X client on A: four coloured quarters that report clicks and keys.
constexpr int kClientX = 1150, kClientY = 100, kQuarterW = 350, kQuarterH = 450;
constexpr std::array<Rgb, 4> kQuarters{
    {{220, 40, 40}, {40, 200, 60}, {240, 220, 40}, {200, 60, 220}}};
constexpr Rgb kRoot{48, 96, 192};

// The client on A, in the quarters' colours over A's root colour.
std::unique_ptr<capture::QuarterClient> client_on(const std::string& display) {
  std::array<std::uint32_t, 4> colours{};
  for (std::size_t i = 0; i < colours.size(); ++i) colours[i] = pixel_of(kQuarters[i]);
  return std::make_unique<capture::QuarterClient>(display, kClientX, kClientY, kQuarterW, kQuarterH,
                                                  colours, pixel_of(kRoot));
}

// Where the picture of A's whole screen sits in B's window: the box holding
// every pixel of A's root colour.
struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

Box find_picture(const Snapshot& b, int from_x, int width, int height) {
  Box box;
  for (int y = 0; y < height; ++y) {
    for (int x = from_x; x < width; ++x) {
      if (near(b.at(x, y), kRoot, 20)) {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
      }
    }
  }
  return box;
}

// Text fields span the side panel in the toolkit's frame colour; buttons are a
// lighter blue. Both as drawn by the dark style over the panel's background.
bool field_colour(Rgb c) { return near(c, {29, 47, 73}, 8); }
bool button_colour(Rgb c) { return near(c, {36, 70, 110}, 8); }

// Vertical runs of a colour down one column, as the centres of each run.
template <typename Test>
std::vector<int> runs_down(const Snapshot& s, int x, int height, Test test) {
  std::vector<int> centres;
  int start = -1;
  for (int y = 0; y <= height; ++y) {
    const bool in = y < height && test(s.at(x, y));
    if (in && start < 0) start = y;
    if (!in && start >= 0) {
      if (y - start >= 8) centres.push_back((start + y) / 2);
      start = -1;
    }
  }
  return centres;
}

// B's window at its first size on a 1920 x 1080 display.
constexpr int kWindowW = 1100, kWindowH = 980;
constexpr int kScreenW = 1920, kScreenH = 1080;

// Where B's side panel has its full-width fields and its buttons, top to bottom.
struct PanelLayout {
  std::vector<int> fields, buttons;
  bool operator==(const PanelLayout&) const = default;
  // The connect button: the first button below the last field.
  int connect() const {
    const auto it = std::ranges::find_if(buttons, [&](int y) { return y > fields.back(); });
    return it == buttons.end() ? -1 : *it;
  }
  bool complete() const { return fields.size() >= 2 && connect() >= 0; }
};

PanelLayout panel_layout(const Snapshot& side) {
  return {runs_down(side, 300, kWindowH, field_colour),
          runs_down(side, 9, kWindowH, button_colour)};
}

class TwoPrograms : public testing::DesktopTest {
 protected:
  void SetUp() override {
    start_desktop({"VX_TEST_DISPLAY", "VX_TEST_DISPLAY_2"});
    if (IsSkipped() || HasFatalFailure()) return;
    display_a_ = displays_[0];
    display_b_ = displays_[1];
  }
  void TearDown() override {
    program_b_.reset();
    program_a_.reset();
    DesktopTest::TearDown();
  }

  // The account the program logs in with, in its profile folder.
  void write_account(const std::string& name, const std::filesystem::path& profile) {
    spit(profile / "account.json", nlohmann::json{{"email", name + "@e2e.velantrix"},
                                                  {"password", "E2EPASSWORD-" + name},
                                                  {"server", control_->base()}}
                                       .dump());
  }

  // extra: variables set (or removed) on top of the program's usual ones.
  std::unique_ptr<ChildProcess> start(
      const std::string& name, const std::string& display,
      const std::map<std::string, std::optional<std::string>>& extra = {}) {
    const auto home = root_ / name;
    write_account(name, home / "appdata/Velantrix");
    std::map<std::string, std::optional<std::string>> env{
        {"DISPLAY", display},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"APPDATA", (home / "appdata").string()},
        {"VELANTRIX_PROFILE", std::nullopt},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"COMPUTERNAME", "E2E-" + name},
        {"VELANTRIX_TEST_PRINT_READY", "1"}};
    for (const auto& [variable, value] : extra) env[variable] = value;
    return std::make_unique<ChildProcess>(std::vector<std::string>{VX_DESKTOP_BIN}, env,
                                          home / "out", home / "err");
  }

  // The code and password the program shows once it is online.
  std::optional<std::pair<std::string, std::string>> ready_line(const std::string& name,
                                                                std::chrono::seconds limit = 30s) {
    // (A Windows program ends its lines with CR LF.)
    const std::regex ready(R"(ready\|([^|\r\n]+)\|([^\r\n]+))");
    std::optional<std::pair<std::string, std::string>> found;
    eventually(
        [&] {
          std::smatch match;
          const std::string err = slurp(root_ / name / "err");
          if (std::regex_search(err, match, ready)) found = {match[1].str(), match[2].str()};
          return found.has_value();
        },
        limit);
    return found;
  }

  // Starts A and B, each until it is online, and connects B to A.
  void start_and_connect() {
    program_a_ = start("a", display_a_);
    program_b_ = start("b", display_b_);
    ASSERT_TRUE(program_a_->started() && program_b_->started());
    const auto a_ready = ready_line("a");
    ASSERT_TRUE(a_ready) << slurp(root_ / "a/err");
    ASSERT_TRUE(ready_line("b")) << slurp(root_ / "b/err");
    connect_and_drive(*a_ready);
  }

  std::string xdotool_b(const std::string& args) {
    return "DISPLAY=" + display_b_ + " xdotool " + args;
  }

  // Connects from B's window to A and checks what B shows and what reaches A.
  void connect_and_drive(const std::pair<std::string, std::string>& a_ready, Origin b_origin = {});

  std::string display_a_, display_b_;
  // How far B's picture of A's flat quarters may be from A's own pixels, per channel.
  // Both ends share one colour definition, so what remains is the codec's error on a
  // flat area; a lossy path or an end not measured yet is given more room.
  int colour_tolerance_ = 6;
  // Where B's fields and buttons were when connect_and_drive connected.
  PanelLayout layout_;
  // Whether B's side panel shows everything its start-up will add above the
  // fields; the Linux program's host part settles within the wait for a still panel.
  std::function<bool(const Snapshot&)> settled_ = [](const Snapshot&) { return true; };
  std::unique_ptr<ChildProcess> program_a_, program_b_;
};

void TwoPrograms::connect_and_drive(const std::pair<std::string, std::string>& a_ready,
                                    Origin b_origin) {
  const auto client_a = client_on(display_a_);
  ASSERT_TRUE(client_a->ok());
  capture::QuarterClient& client = *client_a;

  // B's viewer fields are the last two full-width fields of its side panel, and
  // the connect button is the first button below them. The panel must have settled
  // first: the first frames of a window may show only its upper part, and the host
  // part above the fields grows once its own start-up has an outcome (a codec line,
  // or an error where the screen cannot be captured), moving the fields down.
  // A button under the pointer (left there by an earlier test on this display)
  // shows in its hover colour, so the pointer waits over the central panel.
  ASSERT_EQ(run(xdotool_b(fmt::format("mousemove {} {}", b_origin.x + kWindowW - 20,
                                      b_origin.y + kWindowH - 20))),
            0);
  PanelLayout layout;
  ASSERT_TRUE(eventually([&] {
    const Snapshot side(display_b_, 0, 0, 320, kWindowH, b_origin);
    layout = panel_layout(side);
    if (layout.complete() && settled_(side)) return true;
    keep_picture(side, 320, kWindowH, "b-side-panel.ppm");
    return false;
  })) << "no connect button below two fields in B's side panel";
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(2s);
    const PanelLayout later = panel_layout(Snapshot(display_b_, 0, 0, 320, kWindowH, b_origin));
    return std::exchange(layout, later) == later && later.complete();
  })) << "B's side panel kept moving";
  layout_ = layout;
  const int code_y = layout.fields[layout.fields.size() - 2];
  const int password_y = layout.fields.back();
  const int connect_y = layout.connect();
  const std::string code = a_ready.first;
  // The button is held across a few frames: a press and release that land in
  // one frame of a busy program can be lost, and the typing then goes to the
  // field that still has focus.
  constexpr const char* kPress = "mousedown 1 sleep 0.3 mouseup 1";
  const auto type_into = [&](int y, const std::string& text, const char* picture) {
    ASSERT_EQ(run(xdotool_b(fmt::format("mousemove {} {} {} sleep 1 type --delay 60 '{}'",
                                        b_origin.x + 160, b_origin.y + y, kPress, text))),
              0);
    const Snapshot side(display_b_, 0, 0, 320, kWindowH, b_origin);
    keep_picture(side, 320, kWindowH, picture);
    ASSERT_TRUE(panel_layout(side) == layout) << "B's side panel moved while the test typed";
  };
  type_into(code_y, code, "b-after-code.ppm");
  type_into(password_y, a_ready.second, "b-after-password.ppm");
  ASSERT_EQ(run(xdotool_b(fmt::format("mousemove {} {} {}", b_origin.x + 30, b_origin.y + connect_y,
                                      kPress))),
            0);

  // B's central panel shows A's screen: A's root colour fills a box in it.
  Box box;
  ASSERT_TRUE(eventually(
      [&] {
        Snapshot view(display_b_, 0, 0, kWindowW, kWindowH, b_origin);
        box = find_picture(view, 330, kWindowW, kWindowH);
        if (box.right > 0 && box.width() > 400) return true;
        keep_picture(view, kWindowW, kWindowH, "b-waiting.ppm");
        return false;
      },
      60s))
      << "A's screen never appeared in B's window\nA: " << slurp(root_ / "a/err")
      << "\nB: " << slurp(root_ / "b/err");
  // Let a few more frames settle the picture before comparing.
  std::this_thread::sleep_for(1s);
  Snapshot view(display_b_, 0, 0, kWindowW, kWindowH, b_origin);
  keep_picture(view, kWindowW, kWindowH, "b-window.ppm");
  box = find_picture(view, 330, kWindowW, kWindowH);
  const double sx = double(box.width()) / kScreenW;
  const double sy = double(box.height()) / kScreenH;
  EXPECT_NEAR(sx, sy, 0.02) << "the picture keeps A's aspect";
  const auto to_b = [&](int ax, int ay) {
    return std::pair{box.left + int((ax + 0.5) * sx), box.top + int((ay + 0.5) * sy)};
  };

  // Points inside each quarter and on the root compare with A's own pixels.
  Snapshot screen_a(display_a_, 0, 0, kScreenW, kScreenH);
  int compared = 0;
  for (int qy = 0; qy < 2; ++qy) {
    for (int qx = 0; qx < 2; ++qx) {
      for (const auto& [fx, fy] : {std::pair{0.3, 0.3}, {0.5, 0.5}, {0.7, 0.7}}) {
        const int ax = kClientX + qx * kQuarterW + int(fx * kQuarterW);
        const int ay = kClientY + qy * kQuarterH + int(fy * kQuarterH);
        const auto [bx, by] = to_b(ax, ay);
        const Rgb want = screen_a.at(ax, ay);
        const Rgb got = view.at(bx, by);
        EXPECT_TRUE(near(want, got, colour_tolerance_))
            << "A (" << ax << "," << ay << ") " << want.r << "," << want.g << "," << want.b
            << " vs B (" << bx << "," << by << ") " << got.r << "," << got.g << "," << got.b;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 12);

  // A click on B's picture lands on A's client at the mapped place.
  const int target_x = kClientX + 212, target_y = kClientY + 236;
  const auto [click_x, click_y] = to_b(target_x, target_y);
  ASSERT_EQ(run(xdotool_b(fmt::format("mousemove {} {} click 1", b_origin.x + click_x,
                                      b_origin.y + click_y))),
            0);
  ASSERT_TRUE(eventually(
      [&] {
        client.drain();
        return client.click.has_value();
      },
      20s))
      << "no click reached A\nB: " << slurp(root_ / "b/err");
  const int slack = int(1.0 / sx) + 3;
  EXPECT_EQ(client.click->quarter, 0);
  EXPECT_NEAR(client.click->x, 212, slack);
  EXPECT_NEAR(client.click->y, 236, slack);

  // A key typed in B, with the pointer on the picture, reaches the client on A.
  ASSERT_TRUE(eventually(
      [&] {
        run(xdotool_b("key q"));
        client.drain();
        return client.key.has_value();
      },
      20s))
      << "no key reached A";
  EXPECT_EQ(*client.key, "q");
}

}  // namespace
}  // namespace vx::app
