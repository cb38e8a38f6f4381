// velantrix-bench e2e: the host loop and the viewer loop in one run over loopback
// at 1920 x 1080 with changing desktop content. The host's screen is a synthetic
// desktop with a frame counter stamped into each picture; the viewer side reads it
// back from the decoded picture, giving capture-to-picture latency per frame.
// Reports connect-to-first-picture (and the part of it from the path to the
// settled session key), latency p50/p99, frames per second at both
// ends, bitrate and each side's CPU share, and what recovering from loss cost.
//
// --loss P, --burst MS, --delay MS, --jitter MS put a seeded simulated network in
// front of both media sockets (each direction loses P, in bursts of MS on average
// when --burst is given, and is delayed by MS plus up to --jitter MS); --outage P
// --outage-ms MS --outage-at S loses P of everything for MS, S seconds after the
// first picture. --drop P instead moves the run into a private network namespace
// whose loopback drops P of all datagrams (needs root and iptables). --base makes
// the viewer speak only the base protocol (no reports, no parity). --rate MBIT puts
// a bottleneck of that rate in front of the viewer, its queue bounded like a token
// bucket filter's by --queue-ms (default 50) of the rate; the run then prints, per
// second, the host's target, the bitrate sent, frames shown, capture-to-picture
// p50/p99 and the loss the viewer reported. --rate-schedule "20:10s,5:10s" changes
// the bottleneck's rate in turn (the run lasts the schedule), timed from the first
// picture as --outage-at is.
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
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

// CPU seconds of this process's threads of that name (Linux's task records;
// clock ticks, so only long runs tell).
double named_thread_cpu_seconds(std::string_view name) {
  double seconds = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // Fields after the name in parentheses; utime and stime are the 12th and 13th.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
    }
    seconds += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return seconds;
}

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr auto kCaptureInterval = std::chrono::microseconds(16'667);
// The counter as 32 blocks of 16 x 16 pixels along the top edge: flat blocks
// survive the encoder at any sensible bitrate.
constexpr std::uint32_t kStampBlock = 16;
constexpr std::uint32_t kStampBits = 32;

constexpr const char* kUsage =
    "[--seconds S] [--loss P] [--burst MS] [--delay MS] [--jitter MS] [--outage P] "
    "[--outage-ms MS] [--outage-at S] [--drop P] [--base] [--rate MBIT] [--queue-ms MS] "
    "[--rate-schedule \"20:10s,5:10s,20:10s\"]";

struct Options {
  double seconds = 10;
  double drop = 0;
  double loss = 0;
  double burst_ms = 0;
  double delay_ms = 0;
  double jitter_ms = 0;
  double outage = 0;
  double outage_ms = 1000;
  double outage_at = 3;
  bool base = false;
  double rate_mbit = 0;
  double queue_ms = 50;
  // --rate-schedule "20:10s,5:10s": each rate in Mbit/s for its span, in turn.
  std::vector<std::pair<double, double>> schedule;  // Mbit/s, seconds
};

std::optional<std::vector<std::pair<double, double>>> parse_schedule(std::string_view text) {
  std::vector<std::pair<double, double>> steps;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto colon = item.find(':');
    if (colon == std::string_view::npos || !item.ends_with('s')) {
      return std::nullopt;
    }
    double rate = 0, seconds = 0;
    const auto span = item.substr(colon + 1, item.size() - colon - 2);
    if (std::from_chars(item.data(), item.data() + colon, rate).ec != std::errc{} ||
        std::from_chars(span.data(), span.data() + span.size(), seconds).ec != std::errc{} ||
        rate < 0 || seconds <= 0) {
      return std::nullopt;
    }
    steps.emplace_back(rate, seconds);
  }
  if (steps.empty()) {
    return std::nullopt;
  }
  return steps;
}

std::optional<Options> parse(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--base") {
      o.base = true;
      continue;
    }
    if (args[i] == "--rate-schedule" && i + 1 < args.size()) {
      auto steps = parse_schedule(args[++i]);
      if (!steps) {
        return std::nullopt;
      }
      o.schedule = std::move(*steps);
      o.rate_mbit = o.schedule.front().first;
      double total = 0;
      for (const auto& step : o.schedule) {
        total += step.second;
      }
      o.seconds = total;
      continue;
    }
    if (i + 1 >= args.size()) {
      return std::nullopt;
    }
    double value = 0;
    const auto text = args[++i];
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) {
      return std::nullopt;
    }
    const auto flag = args[i - 1];
    if (flag == "--seconds") {
      o.seconds = value;
    } else if (flag == "--drop") {
      o.drop = std::clamp(value, 0.0, 1.0);
    } else if (flag == "--loss") {
      o.loss = std::clamp(value, 0.0, 1.0);
    } else if (flag == "--burst") {
      o.burst_ms = std::max(value, 0.0);
    } else if (flag == "--delay") {
      o.delay_ms = std::max(value, 0.0);
    } else if (flag == "--jitter") {
      o.jitter_ms = std::max(value, 0.0);
    } else if (flag == "--outage") {
      o.outage = std::clamp(value, 0.0, 1.0);
    } else if (flag == "--outage-ms") {
      o.outage_ms = std::max(value, 0.0);
    } else if (flag == "--rate") {
      o.rate_mbit = std::max(value, 0.0);
    } else if (flag == "--queue-ms") {
      o.queue_ms = std::max(value, 1.0);
    } else if (flag == "--outage-at") {
      o.outage_at = std::max(value, 0.0);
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
  std::atomic<std::uint64_t> target_bps{0};
  std::atomic<std::uint32_t> loss_permille{0};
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

std::chrono::microseconds micros(double ms) {
  return std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000));
}

// One direction of the simulated network; the outage starts `outage_from`.
net::ImpairmentConfig network(const Options& o, std::uint64_t seed, Clock::time_point outage_from) {
  net::ImpairmentConfig c{};
  c.seed = seed;
  c.loss = o.loss;
  c.burst = micros(o.burst_ms);
  c.delay = micros(o.delay_ms);
  c.jitter = micros(o.jitter_ms);
  if (o.rate_mbit > 0 && seed == 1) {
    // Toward the viewer only: the picture's direction is the one that fills a link.
    c.rate_bps = static_cast<std::uint64_t>(o.rate_mbit * 1e6);
    c.queue_latency = micros(o.queue_ms);
    // The schedule runs from about when the first picture arrives.
    auto at = outage_from - std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(o.outage_at));
    for (std::size_t i = 0; i + 1 < o.schedule.size(); ++i) {
      at += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(o.schedule[i].second));
      c.rate_steps.push_back({at, static_cast<std::uint64_t>(o.schedule[i + 1].first * 1e6)});
    }
  }
  if (o.outage > 0) {
    c.episodes.push_back({outage_from, outage_from + micros(o.outage_ms), o.outage});
  }
  return c;
}

// Passes of the real host loop until stopped; counts what it encoded and sent.
void run_host(runtime::HostLoop& loop, const std::atomic<bool>& stop, HostRecord& record) {
  while (!stop.load()) {
    if (auto ok = loop.pass(); !ok) {
      fmt::print(stderr, "e2e: host: {}\n", ok.error().message);
      return;
    }
    const auto& sent = loop.video().stats();
    record.target_bps.store(sent.target_bps);
    record.loss_permille.store(static_cast<std::uint32_t>(sent.loss * 1000));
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
    fmt::print(stderr, "usage: velantrix-bench e2e {}\n", kUsage);
    return 2;
  }
  if (options->drop > 0 && !enter_lossy_namespace(options->drop)) {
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
  // The outage is timed from the connect request plus the usual time to a first
  // picture; its report below is measured from where it really ended.
  const auto outage_from =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(options->outage_at + 0.5));
  const auto outage_end = outage_from + micros(options->outage_ms);
  HostRecord record(frames_max);
  auto host_shared = runtime::make_shared_state();
  host_shared->connection_password.store(host->password);
  runtime::HostLoopOptions host_options;
  host_options.facilities.open_screen = [&record](std::uint32_t) {
    return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(stamped_screen(record));
  };
  host_options.facilities.open_injector = {};
  host_options.impairment = network(*options, 2, outage_from);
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
  runtime::ViewerDeps deps;
  deps.impairment = network(*options, 1, outage_from);
  if (options->base) {
    deps.features = 0;
  }
  std::unique_ptr<runtime::ViewerLoop> viewer_loop;
  std::thread viewer_thread([&, deps = std::move(deps)]() mutable {
    auto started = runtime::ViewerLoop::start({*viewer_client, host->code, host->password}, shared,
                                              std::move(deps));
    Result<void> outcome = started ? (viewer_loop = std::move(*started))->run()
                                   : Result<void>(std::unexpected(started.error()));
    runtime::finish_viewing(*shared, outcome);
  });

  // When the viewer's path latched and when its session key settled.
  std::optional<Clock::time_point> path_found, key_settled;
  runtime::SessionKey settled_key = runtime::SessionKey::None;
  std::optional<Clock::time_point> first_picture;
  std::optional<Clock::time_point> last_picture;
  double longest_freeze_ms = 0;
  std::optional<double> back_after_outage_ms;
  std::vector<double> latency_ms;
  std::uint64_t seen = 0;
  std::uint64_t host_frames_at_first = 0;
  std::uint64_t host_bytes_at_first = 0;
  double host_cpu_start = 0;
  double viewer_cpu_start = 0;
  double decode_cpu_start = 0;
  // The current second of the per-second series.
  Clock::time_point second_start = Clock::now();
  std::uint64_t second_bytes = 0;
  std::uint64_t second_pictures = 0;
  std::vector<double> second_latency;
  const auto deadline = asked + std::chrono::duration<double>(options->seconds + 10);
  while (Clock::now() < deadline && shared->viewer_running.load()) {
    if (!path_found && shared->viewer.path_kind.load() != runtime::PathKind::None) {
      path_found = Clock::now();
    }
    if (!key_settled && shared->viewer.session_key.load() != runtime::SessionKey::None) {
      key_settled = Clock::now();
      settled_key = shared->viewer.session_key.load();
    }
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
      decode_cpu_start = named_thread_cpu_seconds("vx-decode");
    }
    const std::uint32_t counter = read_stamp(*picture);
    const auto shown = Clock::now();
    if (last_picture) {
      longest_freeze_ms = std::max(longest_freeze_ms, ms(shown - *last_picture));
    }
    last_picture = shown;
    if (counter < record.captured_at_us.size()) {
      if (const auto captured = record.captured_at_us[counter].load(); captured > 0) {
        // Back after the outage: the first picture captured after it ended.
        const std::int64_t end_us =
            std::chrono::duration_cast<std::chrono::microseconds>(outage_end.time_since_epoch())
                .count();
        if (options->outage > 0 && !back_after_outage_ms && captured >= end_us) {
          back_after_outage_ms = (at - end_us) / 1000.0;
        }
        latency_ms.push_back((at - captured) / 1000.0);
        if (std::getenv("VX_E2E_TRACE") != nullptr) {
          fmt::print("{} {} {:.1f}\n", counter, record.frames.load(), latency_ms.back());
        }
      }
    }
    second_latency.push_back(latency_ms.empty() ? 0 : latency_ms.back());
    ++second_pictures;
    if (options->rate_mbit > 0 && shown - second_start >= std::chrono::seconds(1)) {
      std::sort(second_latency.begin(), second_latency.end());
      const auto nth = [&](double q) {
        return second_latency[std::min(second_latency.size() - 1,
                                       static_cast<std::size_t>(q * second_latency.size()))];
      };
      const double span = std::chrono::duration<double>(shown - second_start).count();
      const std::uint64_t sent_bytes = record.bytes.load();
      fmt::print(
          "  t {:4.1f} s  target {:5.2f}  sent {:5.2f} Mbit/s  fps {:4.1f}  p50 {:5.1f}  p99 "
          "{:6.1f} ms  loss {:.1f} %\n",
          std::chrono::duration<double>(shown - *first_picture).count(),
          record.target_bps.load() / 1e6, (sent_bytes - second_bytes) * 8 / span / 1e6,
          second_pictures / span, nth(0.5), nth(0.99), record.loss_permille.load() / 10.0);
      second_start = shown;
      second_bytes = sent_bytes;
      second_pictures = 0;
      second_latency.clear();
    }
    if (Clock::now() - *first_picture >= std::chrono::duration<double>(options->seconds)) {
      break;
    }
  }
  const auto ended = Clock::now();
  const double host_cpu = thread_cpu_seconds(host_thread.native_handle()) - host_cpu_start;
  const double viewer_cpu = thread_cpu_seconds(viewer_thread.native_handle()) - viewer_cpu_start;
  const double decode_cpu = named_thread_cpu_seconds("vx-decode") - decode_cpu_start;
  const std::uint64_t host_frames = record.frames.load() - host_frames_at_first;
  const std::uint64_t bytes = record.bytes.load() - host_bytes_at_first;
  shared->viewer_running.store(false);
  stop.store(true);
  viewer_thread.join();
  host_thread.join();
  const runtime::VideoSendStats sent_stats = (*loop)->video().stats();
  loop->reset();

  if (!first_picture) {
    fmt::print("no picture arrived (viewer error: \"{}\")\n", shared->viewer_error.load());
    return 1;
  }
  const double window = std::chrono::duration<double>(ended - *first_picture).count();
  const auto print_recovery = [&](const runtime::VideoSendStats& sent,
                                  const runtime::VideoReceiveStats* got) {
    const double video = static_cast<double>(sent.video_bytes);
    fmt::print(
        "  recovery: parity {:.1f} % of video, resent {} datagrams, {} key frames asked, "
        "{} answered, loss seen {:.2f} %, RTT {}\n",
        video > 0 ? 100.0 * static_cast<double>(sent.parity_bytes) / video : 0, sent.resent,
        sent.key_requests, sent.keys_answered,
        sent.reported > 0
            ? 100.0 * static_cast<double>(sent.reported_lost) / static_cast<double>(sent.reported)
            : 0,
        sent.rtt ? fmt::format("{:.1f} ms", sent.rtt->count() / 1000.0) : "-");
    if (got != nullptr) {
      fmt::print(
          "  viewer: {} gaps, {} asked for, {} rebuilt from parity, {} frames given up, "
          "reports {:.2f} % of the video's bytes\n",
          got->gaps, got->requested, got->repaired, got->frames_dropped,
          video > 0 ? 100.0 * static_cast<double>(got->report_bytes) / video : 0);
    }
  };
  fmt::print(
      "e2e 1920x1080 window content, {} viewer, loss {:.1f} %{}, delay {:.0f} ms, jitter {:.0f} ms"
      "{}, {:.1f} s\n",
      options->base ? "base" : "reporting", (options->loss + options->drop) * 100,
      options->burst_ms > 0 ? fmt::format(" in {:.0f} ms bursts", options->burst_ms) : "",
      options->delay_ms, options->jitter_ms,
      options->outage > 0
          ? fmt::format(", {:.0f} % for {:.0f} ms", options->outage * 100, options->outage_ms)
          : "",
      window);
  fmt::print("  connect request to first picture: {:.0f} ms\n", ms(*first_picture - asked));
  if (path_found && key_settled) {
    const double exchange = ms(*key_settled - *path_found);
    fmt::print("  path to settled session key ({}): {:.1f} ms, {:.1f} % of it\n",
               settled_key == runtime::SessionKey::Server ? "server key" : "end-to-end", exchange,
               exchange / ms(*first_picture - asked) * 100);
  }
  const Spread latency(latency_ms);
  fmt::print("  capture to decoded picture: p50 {:.1f} ms, p99 {:.1f} ms ({} pictures)\n",
             latency.at(0.5), latency.at(0.99), latency.size());
  fmt::print("  frames per second: host (encoded) {:.1f}, viewer (decoded) {:.1f}\n",
             host_frames / window, latency_ms.size() / window);
  fmt::print("  decoded frames: {} of {} encoded ({:.1f} %), longest freeze {:.0f} ms\n",
             latency_ms.size(), host_frames,
             host_frames > 0 ? 100.0 * static_cast<double>(latency_ms.size()) / host_frames : 0,
             longest_freeze_ms);
  if (options->outage > 0) {
    fmt::print("  picture back after the outage: {}\n",
               back_after_outage_ms ? fmt::format("{:.0f} ms", *back_after_outage_ms) : "never");
  }
  fmt::print("  bitrate: {:.2f} Mbit/s\n", bytes * 8 / window / 1e6);
  print_recovery(sent_stats, viewer_loop ? &viewer_loop->video_stats() : nullptr);
  fmt::print("  CPU: host thread {:.0f} %, viewer thread {:.0f} % of a core\n",
             host_cpu / window * 100, viewer_cpu / window * 100);
  fmt::print("  CPU: viewer's decoding thread {:.0f} % of a core\n", decode_cpu / window * 100);
  return 0;
}

VX_BENCH("e2e",
         "e2e [--seconds S] [--loss P] [--burst MS] [--delay MS] [--jitter MS] [--base] ...   host "
         "and viewer over loopback at 1080p",
         run);

}  // namespace
}  // namespace vx::bench
