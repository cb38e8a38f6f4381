// velantrix-bench pointer :N: how long a pointer move takes to show on the viewer,
// with the pointer drawn into the video (a base-protocol viewer) and with the
// viewer drawing it itself. The host loop captures the X display :N (an Xvfb at
// 1920 x 1080, painted flat) on its own thread; the viewer loop runs on this one,
// and every figure is read on its clock: from queuing a Move to the first picture
// that shows the pointer there, or to the host's report of the new place. A
// viewer that draws the pointer puts it at the hand's place in the frame the hand
// moved, so its own latency is one interface frame; the report only corrects it.
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "bench.hpp"
#include "figures.hpp"
#include "input_x11.hpp"
#include "local_control_plane.hpp"
#include "screen_x11.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/input_queue.hpp"
#include "vx/runtime/viewer_loop.hpp"
#include "x11_painter.hpp"
#include "x11_test_scene.hpp"

namespace vx::bench {
namespace {

constexpr std::uint32_t kRoot = 0x203040;
constexpr const char* kUsage = ":N [--moves N]";
// Two places far apart on the flat root; the pointer jumps between them.
constexpr std::pair<std::int32_t, std::int32_t> kPlaces[] = {{600, 400}, {1200, 700}};

bool unlike_root(const std::uint8_t* rgba) {
  const auto off = [](int got, std::uint32_t want) {
    return std::abs(got - int(want & 0xFF)) > 40;
  };
  return off(rgba[0], kRoot >> 16) || off(rgba[1], kRoot >> 8) || off(rgba[2], kRoot);
}

// Whether the picture shows something other than the root right below and to the
// right of the hot spot, where the arrow is.
bool pointer_drawn_at(const codec::DecodedFrame& picture, std::int32_t x, std::int32_t y) {
  int count = 0;
  for (std::int32_t j = y; j < y + 12 && j < std::int32_t(picture.height); ++j) {
    for (std::int32_t i = x; i < x + 8 && i < std::int32_t(picture.width); ++i) {
      count += unlike_root(picture.rgba.data() + (std::size_t(j) * picture.width + i) * 4) ? 1 : 0;
    }
  }
  return count > 8;
}

struct Run {
  std::vector<double> video_ms;   // move to a picture with the pointer there
  std::vector<double> report_ms;  // move to the host's report of the place
  bool pointer_local = false;
  bool ok = false;
};

Run measure(const std::string& display, bool viewer_draws, int moves) {
  Run run;
  const auto control = LocalControlPlane::start("pointer");
  if (!control) return run;
  auto host = bring_host_online(control->base(), "host@bench");
  auto viewer_client = bench_account(control->base(), "viewer@bench");
  if (!host || !viewer_client) {
    fmt::print(stderr, "pointer: could not bring the host online\n");
    return run;
  }
  auto host_shared = runtime::make_shared_state();
  host_shared->connection_password.store(host->password);
  runtime::HostLoopOptions host_options;
  host_options.facilities = {};
  host_options.facilities.open_screen = [&display](std::uint32_t output) {
    capture::X11CaptureOptions options;
    options.display_name = display.c_str();
    return capture::open_x11_screen_capture(output, options);
  };
  host_options.facilities.open_injector = [&display] {
    return capture::open_x11_input_injector(display.c_str());
  };
  auto loop = runtime::HostLoop::start(host->account, host_shared, std::move(host_options));
  if (!loop) {
    fmt::print(stderr, "pointer: host: {}\n", loop.error().message);
    return run;
  }
  std::atomic<bool> stop{false};
  std::thread host_thread([&] {
    while (!stop.load()) {
      if (auto ok = (*loop)->pass(); !ok) {
        fmt::print(stderr, "pointer: host: {}\n", ok.error().message);
        return;
      }
    }
  });
  auto shared = runtime::make_shared_state();
  runtime::claim_viewing(*shared);
  runtime::ViewerDeps deps;
  deps.speak_extensions = viewer_draws;
  auto viewer = runtime::ViewerLoop::start({*viewer_client, host->code, host->password}, shared,
                                           std::move(deps));
  const auto finish = [&] {
    stop.store(true);
    host_thread.join();
  };
  if (!viewer) {
    fmt::print(stderr, "pointer: viewer: {}\n", viewer.error().message);
    finish();
    return run;
  }
  runtime::RemoteScreen& screen = shared->remote_screen;
  const auto pass_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto going = (*viewer)->pass();
      if (!going) {
        fmt::print(stderr, "pointer: viewer: {}\n", going.error().message);
        return false;
      }
      if (!*going) return false;
      if (done()) return true;
    }
    return false;
  };
  // Connected, a first picture, and for a viewer that draws the pointer its shape.
  // A still desktop gives no frame: moves give the first one, again and again, as
  // the first ones may come before the host takes input.
  int nudges = 0;
  auto nudged = Clock::now() - std::chrono::seconds(1);
  const bool ready = pass_until(
      [&] {
        if (Clock::now() - nudged > std::chrono::milliseconds(300)) {
          const std::int32_t x = 100 + 10 * (nudges++ % 2);
          const runtime::InputEvent nudge{x, 100, 0,
                                          static_cast<std::uint8_t>(runtime::InputKind::Move)};
          runtime::append_input(*shared, std::span(&nudge, 1));
          nudged = Clock::now();
        }
        return shared->latest_picture.load() &&
               (!viewer_draws || (screen.pointer_local.load() && screen.pointer_shape.load()));
      },
      std::chrono::seconds(20));
  if (!ready) {
    fmt::print(stderr, "pointer: no picture{} (running {}, path {}, error {})\n",
               viewer_draws ? " or pointer" : "", shared->viewer_running.load(),
               static_cast<int>(shared->viewer.path_kind.load()), shared->viewer_error.load());
    finish();
    return run;
  }
  for (int i = 0; i < moves; ++i) {
    const auto [x, y] = kPlaces[i % 2];
    const runtime::InputEvent move{x, y, 0, static_cast<std::uint8_t>(runtime::InputKind::Move)};
    const std::uint64_t reports = screen.pointer_reports.load();
    const auto asked = Clock::now();
    runtime::append_input(*shared, std::span(&move, 1));
    std::optional<double> video, report;
    pass_until(
        [&] {
          if (!report && screen.pointer_reports.load() != reports && screen.pointer_x.load() == x &&
              screen.pointer_y.load() == y) {
            report = ms_since(asked);
          }
          if (!video) {
            const auto picture = shared->latest_picture.load();
            if (picture && pointer_drawn_at(*picture, x, y)) video = ms_since(asked);
          }
          return viewer_draws ? report.has_value() : video.has_value();
        },
        std::chrono::seconds(2));
    if (video) run.video_ms.push_back(*video);
    if (report) run.report_ms.push_back(*report);
    pass_until([] { return false; }, std::chrono::milliseconds(100));
  }
  run.pointer_local = screen.pointer_local.load();
  run.ok = true;
  finish();
  return run;
}

void print(const char* what, const std::vector<double>& samples, int moves) {
  const Spread s(samples);
  if (s.empty()) {
    fmt::print("  {:<46} never seen in {} moves\n", what, moves);
    return;
  }
  fmt::print("  {:<46} p50 {:6.1f} ms  p90 {:6.1f} ms  max {:6.1f} ms  ({} of {} moves)\n", what,
             s.at(0.5), s.at(0.9), s.max(), s.size(), moves);
}

int run(std::span<const std::string_view> args) {
  if (args.empty() || args[0].empty() || args[0][0] != ':') {
    fmt::print(stderr, "usage: velantrix-bench pointer {}\n", kUsage);
    return 2;
  }
  const std::string display(args[0]);
  int moves = 40;
  if (args.size() == 3 && args[1] == "--moves") {
    if (!parse_number(args[2], moves) || moves <= 0) return 2;
  } else if (args.size() != 1) {
    fmt::print(stderr, "usage: velantrix-bench pointer {}\n", kUsage);
    return 2;
  }
  auto painter = capture::X11Painter::open(display.c_str());
  if (!painter) {
    fmt::print(stderr, "pointer: {}\n", painter.error().display());
    return 1;
  }
  painter->fill({0, 0, 1920, 1080}, kRoot);
  // A shape whose owner stays connected, so the server keeps reporting it.
  const capture::RootCursor arrow(display, "left_ptr");
  fmt::print("pointer move to its drawing on the viewer, {} moves each, viewer loop clock\n",
             moves);
  const Run drawn_in = measure(display, false, moves);
  if (!drawn_in.ok) return 1;
  fmt::print("drawn into the video (base-protocol viewer):\n");
  print("move -> picture with the pointer there", drawn_in.video_ms, moves);
  const Run local = measure(display, true, moves);
  if (!local.ok) return 1;
  fmt::print("drawn by the viewer (pointer left out of the video: {}):\n",
             local.pointer_local ? "yes" : "no");
  fmt::print("  {:<46} the interface frame of the move (0 ms in the loop)\n",
             "move -> pointer drawn at the hand");
  print("move -> host's report of the place", local.report_ms, moves);
  print("move -> picture with the pointer there", local.video_ms, moves);
  return 0;
}

VX_BENCH("pointer", std::string("pointer ") + kUsage, run);

}  // namespace
}  // namespace vx::bench
