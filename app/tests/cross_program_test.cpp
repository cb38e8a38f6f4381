// The Windows program as the viewer: the cross-built velantrix.exe runs under Wine
// on the second display, connects to a Linux program on the first and drives it.
// Needs, besides the two displays, VX_TEST_WINDOWS_DESKTOP (the .exe) and
// VX_TEST_WINEPREFIX (a prepared Wine prefix); scripts/test-windows sets both after
// the cross build. Skips while any of them or Wine itself is missing.
#include "two_program_fixture.hpp"

namespace vx::app {
namespace {

// A Windows path for a folder of this machine: Wine shows the root as drive Z.
std::string wine_path(const std::filesystem::path& path) {
  std::string out = "Z:" + path.string();
  std::ranges::replace(out, '/', '\\');
  return out;
}

// Where Wine placed the window's client area on the display. Without a window
// manager Wine draws the frame itself, so the client area is not at the corner.
std::optional<Origin> window_origin(const std::string& display) {
  const std::string command = "DISPLAY=" + display +
                              " xdotool search --onlyvisible --name '^Velantrix$'"
                              " getwindowgeometry --shell 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 256> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) out += chunk.data();
  std::smatch x, y;
  if (!std::regex_search(out, x, std::regex(R"(X=(\d+))")) ||
      !std::regex_search(out, y, std::regex(R"(Y=(\d+))"))) {
    return std::nullopt;
  }
  return Origin{std::stoi(x[1].str()), std::stoi(y[1].str())};
}

// The colour the side panel draws error texts in.
constexpr Rgb kErrorText{220, 90, 70};

class CrossPrograms : public TwoPrograms {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("VX_TEST_WINDOWS_DESKTOP");
    const char* prefix = std::getenv("VX_TEST_WINEPREFIX");
    if (exe == nullptr || prefix == nullptr || !std::filesystem::exists(exe)) {
      GTEST_SKIP() << "VX_TEST_WINDOWS_DESKTOP and VX_TEST_WINEPREFIX are needed "
                      "(scripts/test-windows sets both)";
    }
    if (run("command -v wine >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "Wine is not installed";
    }
    exe_ = exe;
    prefix_ = prefix;
    colour_tolerance_ = 28;
    TwoPrograms::SetUp();
  }

  // The Windows program with a profile folder of its own, given as an absolute
  // VELANTRIX_PROFILE (which replaces the whole profile path).
  std::unique_ptr<ChildProcess> start_windows(const std::string& name, const std::string& display) {
    const auto home = root_ / name;
    write_account(name, home / "profile");
    return std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/env", "wine", exe_},
                                          std::map<std::string, std::optional<std::string>>{
                                              {"DISPLAY", display},
                                              {"WAYLAND_DISPLAY", std::nullopt},
                                              {"WINEPREFIX", prefix_},
                                              {"WINEDEBUG", "-all"},
                                              {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                                              {"VELANTRIX_PROFILE", wine_path(home / "profile")},
                                              {"COMPUTERNAME", "E2E-" + name},
                                              {"VELANTRIX_TEST_PRINT_READY", "1"}},
                                          home / "out", home / "err");
  }

  std::string exe_, prefix_;
};

TEST_F(CrossPrograms, WindowsViewerUnderWineShowsTheLinuxHostAndDrivesIt) {
  program_a_ = start("a", display_a_);
  program_b_ = start_windows("b", display_b_);
  ASSERT_TRUE(program_a_->started() && program_b_->started());
  const auto a_ready = ready_line("a");
  ASSERT_TRUE(a_ready) << slurp(root_ / "a/err");
  // Wine starts its own services first: the Windows program takes longer.
  ASSERT_TRUE(ready_line("b", 120s)) << slurp(root_ / "b/err");
  std::optional<Origin> origin;
  ASSERT_TRUE(eventually([&] { return (origin = window_origin(display_b_)).has_value(); }))
      << "no Velantrix window on " << display_b_;
  // Wine cannot duplicate the desktop, so B's host part ends in its error line;
  // the fields below it only stay put once it is shown.
  settled_ = [](const Snapshot& side) {
    for (int y = 0; y < kWindowH; ++y) {
      for (int x = 0; x < 300; ++x) {
        if (near(side.at(x, y), kErrorText, 30)) return true;
      }
    }
    return false;
  };
  connect_and_drive(*a_ready, *origin);

  EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
  EXPECT_FALSE(program_b_->wait_exit(0ms)) << slurp(root_ / "b/err");
}

}  // namespace
}  // namespace vx::app
