// Two Linux programs: B on the second display connects to A and drives it.
#include <sched.h>
#include <unistd.h>

#include <ranges>

#include "two_program_fixture.hpp"

namespace vx::app {
namespace {

TEST_F(TwoPrograms, ViewerShowsTheHostsScreenAndDrivesIt) {
  start_and_connect();

  // Both programs say that a key only they know protects the session, and show the
  // same code for their users to compare.
  const auto code_of = [&](const std::string& name, const std::string& role) {
    const std::string prefix = "key|" + role + "|наскрізний ключ|";
    std::string code;
    eventually(
        [&] {
          const std::string err = slurp(root_ / name / "err");
          const auto at = err.rfind(prefix);
          if (at != std::string::npos) code = err.substr(at + prefix.size(), 7);
          return !code.empty();
        },
        10s);
    return code;
  };
  const std::string host_code = code_of("a", "host");
  EXPECT_EQ(host_code.size(), 7u) << slurp(root_ / "a/err");
  EXPECT_EQ(code_of("b", "viewer"), host_code) << slurp(root_ / "b/err");

  EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
  EXPECT_FALSE(program_b_->wait_exit(0ms)) << slurp(root_ / "b/err");
}

// F11 puts A's screen over the whole of B's display; with the keyboard grabbed,
// the desktop's shortcuts pressed on B reach A as those keys, even while another
// window on B has the keyboard focus; Ctrl+Alt+Shift gives the keyboard back to B's
// desktop; the bar at the top edge leaves full screen.
TEST_F(TwoPrograms, FullScreenShowsTheHostAndSendsItTheDesktopsShortcuts) {
  start_and_connect();
  if (HasFatalFailure()) return;
  const auto client_a = client_on(display_a_);
  ASSERT_TRUE(client_a->ok());

  ASSERT_EQ(run(xdotool_b("mousemove 700 400 key F11")), 0);
  // A's screen, 1920 x 1080, fills B's display of the same size edge to edge.
  Box box;
  ASSERT_TRUE(eventually(
      [&] {
        const Snapshot screen(display_b_, 0, 0, kScreenW, kScreenH);
        box = find_picture(screen, 0, kScreenW, kScreenH);
        if (box.left <= 2 && box.top <= 2 && box.right >= kScreenW - 3 &&
            box.bottom >= kScreenH - 3)
          return true;
        keep_picture(screen, kScreenW, kScreenH, "b-full-screen-waiting.ppm");
        return false;
      },
      20s))
      << "A's screen did not cover B's display: " << box.left << "," << box.top << " to "
      << box.right << "," << box.bottom << "\nB: " << slurp(root_ / "b/err");
  std::this_thread::sleep_for(1s);
  {
    const Snapshot screen(display_b_, 0, 0, kScreenW, kScreenH);
    keep_picture(screen, kScreenW, kScreenH, "b-full-screen.ppm");
    const Snapshot screen_a(display_a_, 0, 0, kScreenW, kScreenH);
    for (const auto& [x, y] : {std::pair{kClientX + 100, kClientY + 100}, {1500, 900}, {40, 40}}) {
      EXPECT_TRUE(near(screen.at(x, y), screen_a.at(x, y))) << x << "," << y;
    }
  }

  // Another client on B takes the keyboard focus; the grab still brings the keys to
  // B's window, and from there to A.
  const auto other_b =
      std::make_unique<capture::QuarterClient>(display_b_, kScreenW - 40, kScreenH - 40, 20, 20,
                                               std::array<std::uint32_t, 4>{}, pixel_of(kRoot));
  ASSERT_TRUE(other_b->ok());
  const auto keys_reach_a = [&](const std::string& keys, std::vector<std::string> want) {
    client_a->drain();
    client_a->keys.clear();
    EXPECT_EQ(run(xdotool_b("mousemove 700 400 key --delay 80 " + keys)), 0);
    return eventually(
        [&] {
          client_a->drain();
          return std::ranges::search(client_a->keys, want).begin() != client_a->keys.end();
        },
        10s);
  };
  EXPECT_TRUE(keys_reach_a("super", {"Super_L"})) << ::testing::PrintToString(client_a->keys);
  EXPECT_TRUE(keys_reach_a("alt+Tab", {"Alt_L", "Tab"}))
      << ::testing::PrintToString(client_a->keys);
  EXPECT_TRUE(keys_reach_a("Print", {"Print"})) << ::testing::PrintToString(client_a->keys);
  other_b->drain();
  EXPECT_TRUE(other_b->keys.empty()) << ::testing::PrintToString(other_b->keys);

  // The release chord: B's desktop has the keyboard again, and A hears no more.
  ASSERT_EQ(run(xdotool_b("key ctrl+alt+shift")), 0);
  std::this_thread::sleep_for(1s);
  client_a->drain();
  client_a->keys.clear();
  ASSERT_TRUE(eventually(
      [&] {
        run(xdotool_b("key w"));
        other_b->drain();
        return std::ranges::find(other_b->keys, "w") != other_b->keys.end();
      },
      10s))
      << "the keyboard did not come back to B's desktop";
  client_a->drain();
  EXPECT_EQ(std::ranges::find(client_a->keys, "w"), client_a->keys.end())
      << ::testing::PrintToString(client_a->keys);

  // The pointer resting at the top edge brings the bar; its first button leaves
  // full screen, and B's side panel is back.
  ASSERT_EQ(run(xdotool_b("mousemove 960 1")), 0);
  int leave_x = -1;
  int leave_y = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const Snapshot top(display_b_, 0, 0, kScreenW, 60);
        for (int y = 2; y < 60 && leave_x < 0; y += 2) {
          for (int x = 0; x < kScreenW; ++x) {
            if (button_colour(top.at(x, y))) {
              leave_x = x + 20;
              leave_y = y;
              break;
            }
          }
        }
        if (leave_x < 0) keep_picture(top, kScreenW, 60, "b-top-edge.ppm");
        return leave_x >= 0;
      },
      10s))
      << "no bar at the top edge";
  ASSERT_EQ(run(xdotool_b(
                fmt::format("mousemove {} {} mousedown 1 sleep 0.3 mouseup 1", leave_x, leave_y))),
            0);
  EXPECT_TRUE(eventually(
      [&] { return panel_layout(Snapshot(display_b_, 0, 0, 320, kWindowH)).complete(); }, 10s))
      << "B's side panel did not come back";

  EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
  EXPECT_FALSE(program_b_->wait_exit(0ms)) << slurp(root_ / "b/err");
}

// The same two programs on a shaped path: the test moves into a network namespace
// of its own (so every socket of the run, the control plane's too, lives there)
// whose loopback `shape` changes. The displays and the sound server are reached by
// their socket files, which the namespace does not hide.
class ShapedTwoPrograms : public TwoPrograms {
 protected:
  void shape_and_set_up(const char* shape, const char* needs) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace here";
    ASSERT_EQ(std::system(shape), 0) << needs;
    // Lost or squeezed video is coarser until the next clean picture.
    colour_tolerance_ = 28;
    TwoPrograms::SetUp();
  }

  void view_and_drive() {
    start_and_connect();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
    EXPECT_FALSE(program_b_->wait_exit(0ms)) << slurp(root_ / "b/err");
  }
};

// A path that drops 2 % of all datagrams in both directions.
class LossyTwoPrograms : public ShapedTwoPrograms {
 protected:
  void SetUp() override {
    shape_and_set_up(
        "ip link set lo up && iptables -A INPUT -p udp -m statistic "
        "--mode random --probability 0.02 -j DROP",
        "iproute2 and iptables are needed for the lossy loopback");
  }
};

TEST_F(LossyTwoPrograms, ViewerShowsTheHostsScreenOverALossyPath) { view_and_drive(); }

// Presses a send button in the side panel of a program on `display`, then types the
// file's path into the program's own file browser (neither display has a desktop
// dialog), whose path field takes the keyboard as it opens.
void pick_file(const std::string& display, int button_y, const std::filesystem::path& file) {
  ASSERT_EQ(run(fmt::format("DISPLAY={} xdotool mousemove 30 {} mousedown 1 sleep 0.3 mouseup 1 "
                            "sleep 1 key ctrl+a type --delay 20 '{}'",
                            display, button_y, file.string())),
            0);
  // Held across a few frames, as a busy program may lose a press and release that
  // land in one.
  ASSERT_EQ(run(fmt::format("DISPLAY={} xdotool sleep 0.3 keydown Return sleep 0.3 keyup Return",
                            display)),
            0);
}

// Where a program's side panel has its fields and buttons once it stopped moving,
// with the pointer off the panel so that no button shows its hover colour.
PanelLayout still_panel(const std::string& display) {
  (void)run(
      fmt::format("DISPLAY={} xdotool mousemove {} {}", display, kWindowW - 20, kWindowH - 20));
  PanelLayout layout;
  eventually([&] {
    std::this_thread::sleep_for(1s);
    const PanelLayout later = panel_layout(Snapshot(display, 0, 0, 320, kWindowH));
    return std::exchange(layout, later) == later && later.complete();
  });
  return layout;
}

// One file each way over the lossy path, both at once: B sends from its viewer
// section, A from its host panel, and each arrives whole in the other's download
// folder.
TEST_F(LossyTwoPrograms, FilesCrossBothWaysWhole) {
  namespace fs = std::filesystem;
  for (const char* name : {"a", "b"}) {
    const fs::path inbox = root_ / name / "inbox";
    fs::create_directories(inbox);
    spit(root_ / name / "config/user-dirs.dirs",
         fmt::format("XDG_DOWNLOAD_DIR=\"{}\"\n", inbox.string()));
  }
  const auto content_of = [](std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (auto& byte : bytes) {
      x = x * 1664525u + 1013904223u;
      byte = static_cast<char>(x >> 24);
    }
    return bytes;
  };
  const std::string to_a = content_of(3'000'000 + 17, 1);
  const std::string to_b = content_of(2'000'000 + 5, 2);
  spit(root_ / "out/to-a.bin", to_a);
  spit(root_ / "out/to-b.bin", to_b);

  start_and_connect();
  if (HasFatalFailure()) return;

  // B's send button is the last button of its panel; A's is the last one above
  // the viewer section's two fields.
  const PanelLayout b_panel = still_panel(display_b_);
  ASSERT_FALSE(b_panel.buttons.empty());
  pick_file(display_b_, b_panel.buttons.back(), root_ / "out/to-a.bin");
  const PanelLayout a_panel = still_panel(display_a_);
  const int a_fields = a_panel.fields[a_panel.fields.size() - 2];
  const auto a_send = std::ranges::find_if(a_panel.buttons | std::views::reverse,
                                           [&](int y) { return y < a_fields; });
  ASSERT_NE(a_send, a_panel.buttons.rend());
  pick_file(display_a_, *a_send, root_ / "out/to-b.bin");

  const auto arrived = [&](const char* name, const char* file, const std::string& content) {
    return eventually(
        [&] {
          const fs::path path = root_ / name / "inbox/Velantrix" / file;
          std::error_code ec;
          return fs::file_size(path, ec) == content.size() && slurp(path) == content;
        },
        30s);
  };
  const bool a_got = arrived("a", "to-a.bin", to_a);
  const bool b_got = arrived("b", "to-b.bin", to_b);
  if (!a_got || !b_got) {
    keep_picture(Snapshot(display_a_, 0, 0, 320, kWindowH), 320, kWindowH, "a-files.ppm");
    keep_picture(Snapshot(display_b_, 0, 0, 320, kWindowH), 320, kWindowH, "b-files.ppm");
  }
  EXPECT_TRUE(a_got) << "A: " << slurp(root_ / "a/err");
  EXPECT_TRUE(b_got) << "B: " << slurp(root_ / "b/err");
  // Nothing half-received is left beside them.
  for (const char* name : {"a", "b"}) {
    for (const auto& entry : fs::directory_iterator(root_ / name / "inbox/Velantrix")) {
      EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
  }
  EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
  EXPECT_FALSE(program_b_->wait_exit(0ms)) << slurp(root_ / "b/err");
}

// A link of 4 Mbit/s with 50 ms of queue, a third of what the host's preset asks
// for at this size: the host must follow the link for the picture to arrive and
// stay live.
class NarrowTwoPrograms : public ShapedTwoPrograms {
 protected:
  void SetUp() override {
    shape_and_set_up(
        "ip link set lo up && tc qdisc add dev lo root tbf rate 4mbit burst 32kbit latency 50ms",
        "iproute2 with the tbf queue is needed for the narrow loopback");
  }
};

TEST_F(NarrowTwoPrograms, ViewerShowsTheHostsScreenThroughANarrowLink) { view_and_drive(); }

// The first column on B's connect row in the button colour, or -1.
int first_button_on(const std::string& display, int row) {
  const Snapshot side(display, 0, 0, 320, kWindowH);
  for (int x = 0; x < 320; ++x) {
    if (button_colour(side.at(x, row))) return x;
  }
  return -1;
}

// B leaves the session and connects again at once, and A's screen, changed while B
// was away, shows in B's window. Then B's window is closed while the control plane
// hangs: the window goes at once and the program ends without waiting on it.
TEST_F(TwoPrograms, ViewerComesBackAtOnceThenClosesWithoutWaiting) {
  program_a_ = start("a", display_a_);
  // B ends normally here, so a sanitizer build checks it for leaks at exit. The
  // displays' OpenGL driver leaks from a library it has unloaded by then, beyond
  // what a suppression can name; the in-process closing tests check our threads.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  program_b_ =
      start("b", display_b_,
            {{"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0"}});
  ASSERT_TRUE(program_a_->started() && program_b_->started());
  const auto a_ready = ready_line("a");
  ASSERT_TRUE(a_ready) << slurp(root_ / "a/err");
  ASSERT_TRUE(ready_line("b")) << slurp(root_ / "b/err");
  connect_and_drive(*a_ready);
  if (HasFatalFailure()) return;

  // While the session runs, connect is greyed and the row's one button leaves.
  constexpr const char* kPress = "mousedown 1 sleep 0.3 mouseup 1";
  const int row = layout_.connect();
  int leave_x = -1;
  ASSERT_TRUE(eventually([&] { return (leave_x = first_button_on(display_b_, row)) > 60; }, 10s))
      << "no disconnect button beside a greyed connect button";
  ASSERT_EQ(run(xdotool_b(fmt::format("mousemove {} {} {}", leave_x + 10, row, kPress))), 0);
  ASSERT_TRUE(eventually([&] { return first_button_on(display_b_, row) < 60; }, 10s))
      << "connect was not offered again";

  // A's screen turns another colour; only a new session can show it.
  constexpr Rgb kNewRoot{192, 64, 32};
  ASSERT_EQ(run("DISPLAY=" + display_a_ + " xsetroot -solid '#c04020'"), 0);
  ASSERT_EQ(run(xdotool_b(fmt::format("mousemove 30 {} {}", row, kPress))), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const Snapshot view(display_b_, 0, 0, kWindowW, kWindowH);
        int shown = 0;
        for (int y = 0; y < kWindowH; y += 8) {
          for (int x = 330; x < kWindowW; x += 8) shown += near(view.at(x, y), kNewRoot) ? 1 : 0;
        }
        return shown > 1000;  // of about 3000 where A's root shows around A's window
      },
      30s))
      << "A's new screen never appeared in B's window\nB: " << slurp(root_ / "b/err");

  // The control plane hangs with B's heartbeat and session poll out; then B's
  // window is closed.
  control_->pause();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(capture::ask_window_to_close(display_b_, "Velantrix"));
  EXPECT_TRUE(eventually([&] { return !capture::window_shown(display_b_, "Velantrix"); }, 2s))
      << "B's window stayed on the screen";
  const auto status = program_b_->wait_exit(3s);
  ASSERT_TRUE(status) << "B did not end\nB: " << slurp(root_ / "b/err");
  EXPECT_EQ(*status, 0) << slurp(root_ / "b/err");
  control_->resume();
  EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
}

}  // namespace
}  // namespace vx::app
