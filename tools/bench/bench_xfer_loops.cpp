// The second half of velantrix-bench xfer: one file each way (or only host to viewer) between a
// host loop and a viewer loop on loopback, each on its own thread as in the program, with a control
// plane in this process; once over an idle screen (the capture waits its 8 ms and offers nothing),
// once with a 1920 x 1080 desktop changing at 60 Hz being encoded and sent alongside, counting the
// pictures the viewer decoded meanwhile.
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "figures.hpp"
#include "local_control_plane.hpp"
#include "synthetic_screen.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/viewer_loop.hpp"

namespace vx::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills the file in 1 MiB blocks of random bytes, the last one possibly shorter. Each run gets
// fresh content.
void write_random(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint8_t> block(1 << 20);
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    random_bytes(std::span(block.data(), n));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// With video, the synthetic screen shows window content that changes every 16,667 µs, which is 60
// Hz. Without it, a FakeScreen covers the full 1920 × 1080 region. Either way, an idle capture
// waits 8 ms.
std::unique_ptr<capture::ScreenCapture> screen(bool video) {
  constexpr std::uint32_t kW = 1920;
  constexpr std::uint32_t kH = 1080;
  auto fake =
      video ? synthetic_screen(kW, kH, codec::testing::Content::Window, 16667us)
            : std::make_unique<capture::testing::FakeScreen>(capture::CaptureRegion{0, 0, kW, kH});
  fake->idle_wait(8ms);
  return fake;
}

// Each Times is written only by its loop's thread, using a load followed by a store. It is read by
// the main thread only after both threads are joined.
struct Times {
  std::atomic<double> seconds{0};
  std::atomic<double> cpu{0};
  std::atomic<std::uint64_t> passes{0};
};

// Runs until both files are in place and both loops are idle, or a minute passes.
int one_run(const std::string& base, std::size_t megabytes, bool video, bool one_way,
            net::ImpairmentConfig network, const fs::path& dir) {
  // Four random bytes give an eight-digit hex tag, so every run registers host and viewer accounts
  // that no earlier run used.
  std::array<std::uint8_t, 4> tag{};
  random_bytes(tag);
  const auto host = bring_host_online(base, "xfer-host-" + to_hex(tag) + "@bench.velantrix");
  const auto viewer_account =
      bench_account(base, "xfer-viewer-" + to_hex(tag) + "@bench.velantrix");
  if (!host || !viewer_account) {
    fmt::print(stderr, "xfer: cannot bring the host online and log the viewer in\n");
    return 1;
  }

  // The video run gets its own inboxes. Otherwise the arrival check could find the file the idle
  // run already delivered, since both runs send files under the same names.
  const fs::path host_in = dir / (video ? "host-in-video" : "host-in");
  const fs::path viewer_in = dir / (video ? "viewer-in-video" : "viewer-in");
  fs::create_directories(host_in);
  fs::create_directories(viewer_in);
  const fs::path out_h = dir / "to-viewer.bin";
  const fs::path out_v = dir / "to-host.bin";
  write_random(out_h, megabytes * 1'000'000);
  // In one-way runs no file is written for the viewer to send.
  if (!one_way) write_random(out_v, megabytes * 1'000'000);

  auto host_state = runtime::make_shared_state();
  host_state->connection_password.store(host->password);
  runtime::HostLoopOptions options;
  // Every screen the host opens is a fresh fake built by screen(), whatever number is asked for.
  options.facilities.open_screen = [video](std::uint32_t) {
    return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(screen(video));
  };
  options.facilities.open_injector = {};
  options.download_folder = host_in;
  options.impairment = network;
  // The host's impairment uses a fixed seed of 2. The viewer keeps whatever seed came in network.
  options.impairment.seed = 2;
  auto host_loop = runtime::HostLoop::start(host->account, host_state, std::move(options));
  if (!host_loop) {
    fmt::print(stderr, "xfer: host: {}\n", host_loop.error().message);
    return 1;
  }
  auto viewer_state = runtime::make_shared_state();
  runtime::claim_viewing(*viewer_state);
  runtime::ViewerDeps deps;
  deps.download_folder = viewer_in;
  deps.impairment = network;

  std::atomic<bool> stop{false};
  std::atomic<bool> sending{false};
  Times host_t, viewer_t;
  std::optional<Clock::time_point> started;
  // The host thread keeps passing until stop is set or a pass returns false. Time and CPU are
  // added only while sending is set, so setup and the settling wait are not counted.
  std::jthread host_thread([&] {
    while (!stop.load()) {
      const auto a = Clock::now();
      const double c = thread_cpu_seconds();
      if (!(*host_loop)->pass()) return;
      if (sending.load()) {
        host_t.seconds = host_t.seconds + std::chrono::duration<double>(Clock::now() - a).count();
        host_t.cpu = host_t.cpu + (thread_cpu_seconds() - c);
        ++host_t.passes;
      }
    }
  });
  auto viewer_loop = runtime::ViewerLoop::start({*viewer_account, host->code, host->password},
                                                viewer_state, std::move(deps));
  // If the viewer loop fails, stop is set so the already running host thread ends. The jthread
  // joins it when it goes out of scope.
  if (!viewer_loop) {
    stop = true;
    fmt::print(stderr, "xfer: viewer: {}\n", viewer_loop.error().message);
    return 1;
  }
  std::jthread viewer_thread([&] {
    while (!stop.load()) {
      const auto a = Clock::now();
      const double c = thread_cpu_seconds();
      // A failed pass, or one reporting false, ends the viewer thread.
      if (auto going = (*viewer_loop)->pass(); !going || !*going) return;
      if (sending.load()) {
        viewer_t.seconds =
            viewer_t.seconds + std::chrono::duration<double>(Clock::now() - a).count();
        viewer_t.cpu = viewer_t.cpu + (thread_cpu_seconds() - c);
        ++viewer_t.passes;
      }
    }
  });
  // This waits up to 15 s for the viewer to report a path. After that it goes on either way, and a
  // missing path shows up as failed transfers.
  const auto ready_by = Clock::now() + 15s;
  while (viewer_state->viewer.path_kind.load() == runtime::PathKind::None &&
         Clock::now() < ready_by) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);  // the route settles; video is flowing
  const auto begin = Clock::now();
  const std::uint64_t pictures_before = viewer_state->picture_serial.load();
  // sending is set before the files are handed over, so every pass that works on them is counted.
  sending = true;
  host_state->host.file_to_send.store(out_h);
  if (!one_way) viewer_state->viewer.file_to_send.store(out_v);
  std::optional<double> to_viewer_s, to_host_s;
  // In one-way runs the viewer-to-host time is preset to 0, so the wait below ends once the host's
  // file arrives.
  if (one_way) to_host_s = 0.0;
  const auto until = begin + 120s;
  // Polling every 2 ms, with a 120 s limit. A file counts as arrived once its final name exists in
  // the receiving inbox, and its time is measured from begin.
  while (Clock::now() < until && (!to_viewer_s || !to_host_s)) {
    std::this_thread::sleep_for(2ms);
    const double t = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!to_viewer_s && fs::exists(viewer_in / "to-viewer.bin")) to_viewer_s = t;
    if (!to_host_s && fs::exists(host_in / "to-host.bin")) to_host_s = t;
  }
  const double window = std::chrono::duration<double>(Clock::now() - begin).count();
  // The count of pictures decoded while the files were in flight, taken before the loops are
  // stopped.
  const std::uint64_t pictures = viewer_state->picture_serial.load() - pictures_before;
  sending = false;
  stop = true;
  host_thread.join();
  viewer_thread.join();
  const double mb = double(megabytes);
  // On a failure both ends' last word and the sender's progress say where it stopped.
  const auto ends = [](const runtime::SharedState& sender, const runtime::RoleState& role,
                       const runtime::SharedState& receiver) {
    const auto sending = role.sending.load();
    return fmt::format("failed: receiver \"{}\", sender \"{}\" {}", receiver.file_status.load(),
                       sender.file_status.load(),
                       sending ? fmt::format("at {} of {} bytes, {} resent", sending->done,
                                             sending->total, sending->resends)
                               : std::string("no longer sending"));
  };
  // A rate is megabytes divided by seconds to arrival. For example, 50 MB arriving at 2.5 s prints
  // 20.0 MB/s.
  fmt::print("  {} video: host→viewer {} , viewer→host {}\n", video ? "with" : "without",
             to_viewer_s ? fmt::format("{:.1f} MB/s ({:.2f} s)", mb / *to_viewer_s, *to_viewer_s)
                         : ends(*host_state, host_state->host, *viewer_state),
             one_way     ? std::string("not asked")
             : to_host_s ? fmt::format("{:.1f} MB/s ({:.2f} s)", mb / *to_host_s, *to_host_s)
                         : ends(*viewer_state, viewer_state->viewer, *host_state));
  // ms/pass is counted time over passes. CPU is thread CPU over that same counted time: for
  // example, 0.5 s of CPU in 2 s of passes is 25 %.
  const auto row = [](const char* who, const Times& t) {
    const double s = t.seconds.load();
    const auto n = t.passes.load();
    fmt::print("    {:<7} {:>6} passes  {:6.2f} ms/pass  CPU {:5.1f} % of a core\n", who, n,
               n ? s / double(n) * 1e3 : 0.0, s > 0 ? t.cpu.load() / s * 100 : 0.0);
  };
  row("host", host_t);
  row("viewer", viewer_t);
  if (video) {
    fmt::print("    pictures decoded by the viewer meanwhile: {:.1f} per second\n",
               static_cast<double>(pictures) / window);
  }
  // Succeeds only when both times are set. In one-way runs the viewer-to-host time was preset.
  return to_viewer_s && to_host_s ? 0 : 1;
}

}  // namespace

// One control plane serves both runs. The video run happens only after the idle run succeeded.
int xfer_between_loops(std::size_t megabytes, double loss_percent, double rate_mbit, bool one_way) {
  const auto control = LocalControlPlane::start("xfer-loops");
  if (!control) return 1;
  fmt::print("between a host loop and a viewer loop, {} MB {}, {} % loss, {}:\n", megabytes,
             one_way ? "host to viewer" : "each way at once", loss_percent,
             rate_mbit > 0 ? fmt::format("{} Mbit/s", rate_mbit) : std::string("no rate limit"));
  // The percentage becomes a fraction and Mbit/s becomes bit/s. For example, 2 % gives 0.02 and
  // 100 Mbit/s gives 100,000,000, while 0 stays 0 for no limit.
  const net::ImpairmentConfig network{.loss = loss_percent / 100,
                                      .rate_bps = static_cast<std::uint64_t>(rate_mbit * 1e6)};
  int status = one_run(control->base(), megabytes, false, one_way, network, control->dir());
  if (status == 0) {
    status = one_run(control->base(), megabytes, true, one_way, network, control->dir());
  }
  return status;
}

}  // namespace vx::bench
