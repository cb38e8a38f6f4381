// velantrix-bench e2e: the host loop and the viewer loop in one run over loopback
// at 1920 x 1080 with changing desktop content. The host's screen is a synthetic
// desktop with a frame counter stamped into each picture; the viewer side reads it
// back from the decoded picture, giving capture-to-picture latency per frame.
// Reports connect-to-first-picture, latency p50/p99, frames per second at both
// ends, bitrate and each side's CPU share. With --loss P the run moves into a
// private network namespace whose loopback drops that fraction of all datagrams
// (a lossy hop in both directions; needs root and iptables).
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "bench.hpp"
#include "figures.hpp"
#include "local_control_plane.hpp"
#include "synthetic_screen.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/session_signals.hpp"
#include "vx/runtime/viewer_loop.hpp"

namespace vx::bench {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr auto kCaptureInterval = std::chrono::microseconds(16'667);
// The counter as 32 blocks of 16 x 16 pixels along the top edge: flat blocks
// survive the encoder at any sensible bitrate.
constexpr std::uint32_t kStampBlock = 16;
constexpr std::uint32_t kStampBits = 32;

struct Options {
  double seconds = 10;
  double loss = 0;
};

std::optional<Options> parse(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    double value = 0;
    const auto text = args[i + 1];
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) {
      return std::nullopt;
    }
    if (args[i] == "--seconds") {
      o.seconds = value;
    } else if (args[i] == "--loss") {
      o.loss = std::clamp(value, 0.0, 1.0);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

void stamp(std::span<std::uint8_t> bgra, std::uint32_t counter) {
  for (std::uint32_t bit = 0; bit < kStampBits; ++bit) {
    const std::uint8_t v = (counter >> bit) & 1 ? 255 : 0;
    for (std::uint32_t y = 0; y < kStampBlock; ++y) {
      auto* row = bgra.data() + (std::size_t{y} * kWidth + bit * kStampBlock) * 4;
      std::fill(row, row + kStampBlock * 4, v);
    }
  }
}

std::uint32_t read_stamp(const codec::DecodedFrame& picture) {
  std::uint32_t counter = 0;
  for (std::uint32_t bit = 0; bit < kStampBits; ++bit) {
    const std::size_t at =
        (std::size_t{kStampBlock / 2} * picture.width + bit * kStampBlock + kStampBlock / 2) * 4;
    if (picture.rgba[at + 1] > 128) {
      counter |= 1u << bit;
    }
  }
  return counter;
}

// Shared between the host thread (writes) and the measuring thread (reads).
struct HostRecord {
  std::vector<std::atomic<std::int64_t>> captured_at_us;  // by counter
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  explicit HostRecord(std::size_t n) : captured_at_us(n) {}
};

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// The host's screen: the synthetic desktop at 60 Hz, each picture stamped with its
// index, which is also when it was captured.
std::unique_ptr<capture::ScreenCapture> stamped_screen(HostRecord& record) {
  return synthetic_screen(kWidth, kHeight, codec::testing::Content::Window, kCaptureInterval,
                          [&record](std::uint64_t index, std::span<std::uint8_t> bgra) {
                            const auto counter = static_cast<std::uint32_t>(index);
                            stamp(bgra, counter);
                            if (counter < record.captured_at_us.size()) {
                              record.captured_at_us[counter].store(now_us());
                            }
                          });
}

// Passes of the real host loop until stopped; counts what it encoded and sent.
void run_host(runtime::HostLoop& loop, const std::atomic<bool>& stop, HostRecord& record) {
  while (!stop.load()) {
    if (auto ok = loop.pass(); !ok) {
      fmt::print(stderr, "e2e: host: {}\n", ok.error().message);
      return;
    }
    const auto& r = loop.last_pass();
    if (r.encoded) {
      record.frames.fetch_add(1);
      record.bytes.fetch_add(r.bytes);
    }
  }
}

// A private network namespace whose loopback drops `loss` of all UDP datagrams
// (the media in both directions; the control plane's TCP is left alone). Called
// before any thread starts, so every socket of the run lives in it.
bool enter_lossy_namespace(double loss) {
  if (::unshare(CLONE_NEWNET) != 0) {
    fmt::print(stderr, "e2e: --loss needs root (a private network namespace)\n");
    return false;
  }
  const std::string setup = fmt::format(
      "ip link set lo up && iptables -A INPUT -p udp -m statistic --mode random "
      "--probability {:.4f} -j DROP",
      loss);
  if (std::system(setup.c_str()) != 0) {
    fmt::print(stderr, "e2e: cannot set up the lossy loopback (iproute2 and iptables)\n");
    return false;
  }
  return true;
}

int run(std::span<const std::string_view> args) {
  const auto options = parse(args);
  if (!options) {
    fmt::print(stderr, "usage: velantrix-bench e2e [--seconds S] [--loss P]\n");
    return 2;
  }
  if (options->loss > 0 && !enter_lossy_namespace(options->loss)) {
    return 1;
  }
  const auto control = LocalControlPlane::start("e2e");
  if (!control) {
    return 1;
  }
  auto host = bring_host_online(control->base(), "host@bench");
  auto viewer_client = bench_account(control->base(), "viewer@bench");
  if (!host || !viewer_client) {
    fmt::print(stderr, "e2e: could not bring the host online\n");
    return 1;
  }

  const auto frames_max = static_cast<std::size_t>(options->seconds * 70 + 600);
  HostRecord record(frames_max);
  auto host_shared = runtime::make_shared_state();
  runtime::HostLoopOptions host_options;
  host_options.facilities.open_screen = [&record](std::uint32_t) {
    return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(stamped_screen(record));
  };
  host_options.facilities.open_injector = {};
  auto loop = runtime::HostLoop::start(host->account, host_shared, std::move(host_options));
  if (!loop) {
    fmt::print(stderr, "e2e: host: {}\n", loop.error().message);
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread host_thread([&] { run_host(**loop, stop, record); });

  auto shared = runtime::make_shared_state();
  runtime::claim_viewing(*shared);
  const auto asked = Clock::now();
  std::thread viewer_thread(
      [request = runtime::ViewerRequest{*viewer_client, host->code, host->password},
       shared]() mutable { runtime::run_viewer_session(std::move(request), shared); });

  std::optional<Clock::time_point> first_picture;
  std::vector<double> latency_ms;
  std::uint64_t seen = 0;
  std::uint64_t host_frames_at_first = 0;
  std::uint64_t host_bytes_at_first = 0;
  double host_cpu_start = 0;
  double viewer_cpu_start = 0;
  const auto deadline = asked + std::chrono::duration<double>(options->seconds + 10);
  while (Clock::now() < deadline && shared->viewer_running.load()) {
    const auto serial = shared->picture_serial.load(std::memory_order_acquire);
    if (serial == seen) {
      std::this_thread::sleep_for(std::chrono::microseconds(250));
      continue;
    }
    seen = serial;
    const auto picture = shared->latest_picture.load();
    const std::int64_t at = now_us();
    if (!first_picture) {
      first_picture = Clock::now();
      host_frames_at_first = record.frames.load();
      host_bytes_at_first = record.bytes.load();
      host_cpu_start = thread_cpu_seconds(host_thread.native_handle());
      viewer_cpu_start = thread_cpu_seconds(viewer_thread.native_handle());
    }
    const std::uint32_t counter = read_stamp(*picture);
    if (counter < record.captured_at_us.size()) {
      if (const auto captured = record.captured_at_us[counter].load(); captured > 0) {
        latency_ms.push_back((at - captured) / 1000.0);
        if (std::getenv("VX_E2E_TRACE") != nullptr) {
          fmt::print("{} {} {:.1f}\n", counter, record.frames.load(), latency_ms.back());
        }
      }
    }
    if (Clock::now() - *first_picture >= std::chrono::duration<double>(options->seconds)) {
      break;
    }
  }
  const auto ended = Clock::now();
  const double host_cpu = thread_cpu_seconds(host_thread.native_handle()) - host_cpu_start;
  const double viewer_cpu = thread_cpu_seconds(viewer_thread.native_handle()) - viewer_cpu_start;
  const std::uint64_t host_frames = record.frames.load() - host_frames_at_first;
  const std::uint64_t bytes = record.bytes.load() - host_bytes_at_first;
  shared->viewer_running.store(false);
  stop.store(true);
  viewer_thread.join();
  host_thread.join();
  loop->reset();

  if (!first_picture) {
    fmt::print("no picture arrived (viewer error: \"{}\")\n", shared->viewer_error.load());
    return 1;
  }
  const double window = std::chrono::duration<double>(ended - *first_picture).count();
  fmt::print("e2e 1920x1080 window content, loss {:.1f} %, {:.1f} s\n", options->loss * 100,
             window);
  fmt::print("  connect request to first picture: {:.0f} ms\n", ms(*first_picture - asked));
  const Spread latency(latency_ms);
  fmt::print("  capture to decoded picture: p50 {:.1f} ms, p99 {:.1f} ms ({} pictures)\n",
             latency.at(0.5), latency.at(0.99), latency.size());
  fmt::print("  frames per second: host (encoded) {:.1f}, viewer (decoded) {:.1f}\n",
             host_frames / window, latency_ms.size() / window);
  fmt::print("  bitrate: {:.2f} Mbit/s\n", bytes * 8 / window / 1e6);
  fmt::print("  CPU: host thread {:.0f} %, viewer thread {:.0f} % of a core\n",
             host_cpu / window * 100, viewer_cpu / window * 100);
  return 0;
}

VX_BENCH("e2e", "e2e [--seconds S] [--loss P]   host and viewer over loopback at 1080p", run);

}  // namespace
}  // namespace vx::bench
