// velantrix-bench sound: the sound path from the host's sink to the viewer's sink
// through the session loops' sound objects (capture, 48 kHz buffer, Opus, output),
// on the sound server the environment names. Clicks give the delay; a steady tone
// gives how often the viewer's sink runs dry (gaps), next to the same count on the
// host's sink, which says how much of it the source itself caused.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench.hpp"
#include "figures.hpp"
#include "local_control_plane.hpp"
#include "vx/capture/audio.hpp"
#include "vx/capture/testing/fake_screen.hpp"
#include "vx/capture/testing/sound_check.hpp"
#include "vx/capture/testing/sound_server.hpp"
#include "vx/control/signalling.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/sound.hpp"
#include "vx/runtime/viewer_loop.hpp"

namespace vx::bench {
namespace {

using namespace std::chrono_literals;

// The rate of every sound made here and of the viewer's sink; kClickEvery is 12000 frames, so the
// clicks are 250 ms apart.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kClickEvery = kRate / 4;  // frames between clicks
// The click file is 12000 * (16 + 1) = 204000 frames, 4.25 s, with a silent first quarter second.
constexpr int kClicks = 16;
constexpr double kToneSeconds = 6;

// A recording with the time each piece was read, so a sample's place in the
// recording can be turned into the moment it reached the monitor.
struct Timed {
  capture::testing::Recording rec;
  // One entry per drain that brought samples: the frame count of the recording after it, and when
  // it was read.
  std::vector<std::pair<std::size_t, Clock::time_point>> pieces;  // end frame, read time

  // Drains what the probe holds into rec and stamps the read; false when the drain fails.
  bool pull(capture::LoopbackCapture& capture) {
    const auto before = rec.samples.size();
    if (!capture::testing::drain(capture, rec)) return false;
    // Nothing is stamped while the channel count is 0, since a frame count needs it as a divisor.
    if (rec.samples.size() != before && rec.channels != 0) {
      pieces.emplace_back(rec.samples.size() / rec.channels, Clock::now());
    }
    return true;
  }

  // When the given frame was read, less the frames that followed it in its piece.
  double seconds_at(std::size_t frame, Clock::time_point origin) const {
    // The first piece whose end lies past the frame holds it. Example: a piece ending at frame
    // 4800, read 0.5 s after origin, puts frame 2400 at 0.5 - 2400 / 48000 = 0.45 s. A frame past
    // every piece gives 0.
    for (const auto& [end, at] : pieces) {
      if (frame < end) {
        const double read = std::chrono::duration<double>(at - origin).count();
        return read - static_cast<double>(end - frame) / rec.rate;
      }
    }
    return 0;
  }
};

// An onset is a left-channel sample above 3000 after more than rate / 10 quiet samples (4800 at 48
// kHz). Any loud sample resets the count, so the swings inside one click give one onset, and a
// click in the first 100 ms of the recording gives none.
std::vector<std::size_t> click_onsets(const Timed& timed) {
  const auto left = capture::testing::channel(timed.rec.samples, timed.rec.channels, 0);
  std::vector<std::size_t> onsets;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::abs(left[i]) > 3000 && quiet > timed.rec.rate / 10) {
      onsets.push_back(i);
    }
    quiet = std::abs(left[i]) > 3000 ? 0 : quiet + 1;
  }
  return onsets;
}

// Gap count, their total length in ms, and the length of the tone they were counted in.
struct Gaps {
  int count = 0;
  double silent_ms = 0;
  double tone_seconds = 0;
};

// Runs of at least 1 ms of silence between the tone's first and last loud sample.
Gaps find_gaps(const capture::testing::Recording& rec) {
  const auto left = capture::testing::channel(rec.samples, rec.channels, 0);
  Gaps gaps;
  // first starts past the end, so a recording with no sample above 1000 leaves first >= last and
  // returns zeros.
  std::size_t first = left.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::abs(left[i]) > 1000) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last) return gaps;
  gaps.tone_seconds = static_cast<double>(last - first) / rec.rate;
  std::size_t run = 0;
  for (std::size_t i = first; i <= last; ++i) {
    // Samples below 200 count as silence; one of 200 or more ends the run.
    if (std::abs(left[i]) < 200) {
      ++run;
      continue;
    }
    // A run counts as a gap from rate / 1000 samples, 48 at 48 kHz. Because last is itself loud,
    // every run is closed inside the loop.
    if (run >= rec.rate / 1000) {
      ++gaps.count;
      gaps.silent_ms += 1000.0 * static_cast<double>(run) / rec.rate;
    }
    run = 0;
  }
  return gaps;
}

// A raw 48 kHz stereo file, played into the host's sink by the server's own client
// program with its roomy buffer, so the source is steady whatever this process does.
class SourcePlayer {
 public:
  // The sound goes to a temporary file named with this process id, so two benches at once do not
  // share a file.
  explicit SourcePlayer(const std::vector<std::int16_t>& sound)
      : file_(std::filesystem::temp_directory_path() /
              fmt::format("vx-bench-sound-{}.raw", ::getpid())) {
    std::ofstream out(file_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sound.data()),
              static_cast<std::streamsize>(sound.size() * sizeof(std::int16_t)));
  }
  // pclose waits for the player to end, and only then is its file removed.
  ~SourcePlayer() {
    player_.reset();
    std::filesystem::remove(file_);
  }
  bool start() {
    // The player's format matches the samples written: signed 16-bit little-endian, 48 kHz, two
    // channels.
    const auto command = fmt::format(
        "pacat --playback --raw --format=s16le --rate=48000 --channels=2 {}", file_.string());
    // Only a failed popen gives false; a player that fails to run after launch is not seen here.
    player_.reset(::popen(command.c_str(), "r"));
    return player_ != nullptr;
  }

 private:
  struct Close {
    void operator()(FILE* f) const { ::pclose(f); }
  };
  std::filesystem::path file_;
  std::unique_ptr<FILE, Close> player_;
};

// Both loops' sound steps, as one pass; the probes listen to the two sinks.
struct Rig {
  std::function<void()> pass;
  std::function<bool()> audio;           // both sides' audio flags
  std::function<std::size_t()> packets;  // empty when not counted
  // The probes are set by run_sound after the sound objects have opened.
  std::unique_ptr<capture::LoopbackCapture> host_probe;
  std::unique_ptr<capture::LoopbackCapture> viewer_probe;

  // Both loops run for the given time while the probes listen.
  bool run(Clock::duration how_long, Timed& at_host, Timed& at_viewer) {
    // Each round steps both sides, drains both probes and sleeps 2 ms; a failed drain stops the
    // run at once with false.
    const auto end = Clock::now() + how_long;
    while (Clock::now() < end) {
      pass();
      if (!at_host.pull(*host_probe) || !at_viewer.pull(*viewer_probe)) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// The sound objects alone, packets handed across in memory.
struct DirectSound {
  // Declared before host and viewer so they exist when those are constructed with them.
  std::atomic<bool> host_audio{false};
  std::atomic<bool> viewer_audio{false};
  runtime::HostSound host;
  runtime::ViewerSound viewer;
  std::size_t packets = 0;

  DirectSound(const capture::AudioPlace& host_place, const capture::AudioPlace& viewer_place)
      : host(capture::open_loopback_capture(host_place), host_audio),
        viewer(capture::open_audio_output(viewer_place), viewer_audio) {}

  // The lambdas keep this, so the DirectSound must stay in place as long as the rig is used.
  void attach(Rig& rig) {
    rig.pass = [this] {
      host.take_in();
      // Each packet is counted and handed straight to the viewer, with no network between.
      host.send_out([this](std::span<const std::uint8_t> packet) {
        ++packets;
        viewer.on_packet(packet);
      });
    };
    rig.audio = [this] { return host_audio.load() && viewer_audio.load(); };
    rig.packets = [this] { return packets; };
  }
};

// A whole host loop and viewer loop on loopback, with a control plane of their own
// and a still screen: the sound crosses the sealed datagram path.
class LoopSound {
 public:
  // Any failure returns early and leaves host_ or viewer_ empty, so connected() reports false; the
  // caller checks that.
  LoopSound(const capture::AudioPlace& host_place, const capture::AudioPlace& viewer_place) {
    control_ = LocalControlPlane::start("sound");
    if (!control_) return;
    const auto host = bring_host_online(control_->base(), "host@bench.velantrix");
    const auto viewer = bench_account(control_->base(), "viewer@bench.velantrix");
    if (!host || !viewer) return;

    runtime::HostLoopOptions options;
    options.facilities = {};
    // The screen is a fake giving a solid 64 x 48 frame every 100 ms.
    options.facilities.open_screen = [](std::uint32_t) {
      auto screen = std::make_unique<capture::testing::FakeScreen>();
      screen->otherwise(capture::testing::solid_frame(64, 48, 1, 2, 3)).every(100ms);
      return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(std::move(screen));
    };
    // [=] copies the place into the lambda, which may run after the constructor's arguments are
    // gone.
    options.facilities.open_loopback = [=] { return capture::open_loopback_capture(host_place); };
    auto host_loop = runtime::HostLoop::start(host->account, host_state_, std::move(options));
    if (!host_loop) return;
    host_ = std::move(*host_loop);
    runtime::claim_viewing(*viewer_state_);
    runtime::ViewerDeps deps;
    deps.facilities = {};
    deps.facilities.open_audio_output = [=] { return capture::open_audio_output(viewer_place); };
    // The viewer is started with an empty password; accept_session then follows, for the viewer's
    // session id, on the host's account.
    auto viewer_loop =
        runtime::ViewerLoop::start({*viewer, host->code, ""}, viewer_state_, std::move(deps));
    if (!viewer_loop) return;
    viewer_ = std::move(*viewer_loop);
    if (!accept_session(host->account, viewer_->session_id(), false)) return;
    // Both loops are stepped for up to 10 s until both paths have a key and a ready route.
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until && !connected()) {
      step();
    }
  }
  // The loops are released before the control plane they were started against.
  ~LoopSound() {
    viewer_.reset();
    host_.reset();
    control_.reset();
  }
  LoopSound(const LoopSound&) = delete;
  LoopSound& operator=(const LoopSound&) = delete;

  bool connected() const {
    if (!host_ || !viewer_) return false;
    // One clock reading for all four checks, so both sides must be ready at the same instant.
    const auto now = runtime::PathClock::now();
    return host_->path().has_key() && host_->path().route_ready(now) && viewer_->path().has_key() &&
           viewer_->path().route_ready(now);
  }

  // packets stays empty, so report_gaps prints no packet count for this rig.
  void attach(Rig& rig) {
    rig.pass = [this] { step(); };
    rig.audio = [this] {
      return host_state_->host_audio.load() && viewer_state_->viewer_audio.load();
    };
  }

 private:
  // The results of the passes are ignored; connected() and the probes show whether sound flows.
  void step() {
    (void)host_->pass();
    (void)viewer_->pass();
  }

  std::unique_ptr<LocalControlPlane> control_;
  std::shared_ptr<runtime::SharedState> host_state_ = runtime::make_shared_state();
  std::shared_ptr<runtime::SharedState> viewer_state_ = runtime::make_shared_state();
  std::unique_ptr<runtime::HostLoop> host_;
  std::unique_ptr<runtime::ViewerLoop> viewer_;
};

std::vector<std::int16_t> clicks() {
  // Interleaved stereo, all silent at first; the factor 2 below is the channel count.
  std::vector<std::int16_t> sound(kClickEvery * (kClicks + 1) * 2, 0);
  // Click c starts at frame c * kClickEvery, so c = 1 lands at 250 ms.
  for (int c = 1; c <= kClicks; ++c) {
    const auto burst = capture::testing::sine(1000, 20000, kRate / 500, 2, kRate);
    std::copy(burst.begin(), burst.end(),
              sound.begin() + static_cast<std::ptrdiff_t>(c * kClickEvery * 2));
  }
  return sound;
}

// Listens for (16 + 3) * 1000 / 4 = 4750 ms, the 4250 ms of clicks plus some slack.
void report_delay(Rig& rig) {
  SourcePlayer source(clicks());
  Timed at_host;
  Timed at_viewer;
  // One origin for both recordings, so it cancels out in each delay.
  const auto origin = Clock::now();
  if (!source.start() ||
      !rig.run(std::chrono::milliseconds(1000 * (kClicks + 3) / 4), at_host, at_viewer)) {
    fmt::print("delay: the sound devices failed\n");
    return;
  }
  const auto sent = click_onsets(at_host);
  const auto heard = click_onsets(at_viewer);
  std::vector<double> delays;
  // The i-th onset at the host is paired with the i-th at the viewer, so a click lost on one side
  // shifts every later pair; extra onsets on the longer side are left out.
  for (std::size_t i = 0; i < std::min(sent.size(), heard.size()); ++i) {
    delays.push_back(
        1000 * (at_viewer.seconds_at(heard[i], origin) - at_host.seconds_at(sent[i], origin)));
  }
  const Spread spread(std::move(delays));
  if (spread.empty()) {
    fmt::print("delay: no click came through ({} at the host, {} at the viewer)\n", sent.size(),
               heard.size());
    return;
  }
  fmt::print(
      "delay host sink -> viewer sink: {} clicks, min {:.1f} ms, median {:.1f} ms, max {:.1f} ms\n",
      spread.size(), spread.min(), spread.at(0.5), spread.max());
}

void report_gaps(Rig& rig) {
  SourcePlayer source(
      capture::testing::sine(440, 12000, static_cast<std::size_t>(kToneSeconds * kRate), 2, kRate));
  Timed at_host;
  Timed at_viewer;
  // Only a rig that counts packets gives a count, and only the packets of this run are printed.
  const std::size_t packets_before = rig.packets ? rig.packets() : 0;
  if (!source.start() ||
      !rig.run(std::chrono::milliseconds(static_cast<int>(kToneSeconds * 1000) + 1000), at_host,
               at_viewer)) {
    fmt::print("gaps: the sound devices failed\n");
    return;
  }
  for (const auto& [name, timed] :
       {std::pair{"host sink  ", &at_host}, std::pair{"viewer sink", &at_viewer}}) {
    const auto gaps = find_gaps(timed->rec);
    fmt::print("gaps on the {}: {} in {:.1f} s of tone ({:.2f}/s), {:.1f} ms silent\n", name,
               gaps.count, gaps.tone_seconds,
               gaps.tone_seconds > 0 ? gaps.count / gaps.tone_seconds : 0.0, gaps.silent_ms);
  }
  if (rig.packets) fmt::print("packets: {} of 10 ms\n", rig.packets() - packets_before);
}

int run_sound(std::span<const std::string_view> args) {
  const bool loops = args.size() == 1 && args[0] == "--loops";
  if (!args.empty() && !loops) {
    fmt::print(stderr,
               "usage: velantrix-bench sound [--loops]  (needs a sound server, e.g. "
               "PULSE_SERVER)\n");
    return 2;
  }
  // A sink of its own for the viewer, named with the process id, in the same format as the clicks
  // and the tone.
  const capture::testing::ExtraSink viewer_sink(fmt::format("vx_bench_viewer_{}", ::getpid()),
                                                "s16le", kRate, 2);
  if (!viewer_sink.loaded()) {
    fmt::print(stderr, "sound: cannot add the viewer's sink (is a sound server running?)\n");
    return 1;
  }
  // The host side uses the default AudioPlace, while the viewer's place names the extra sink.
  const capture::AudioPlace host_place{};
  const capture::AudioPlace viewer_place{.server = "", .sink = viewer_sink.name()};
  Rig rig;
  std::optional<DirectSound> direct;
  std::optional<LoopSound> looped;
  if (loops) {
    looped.emplace(host_place, viewer_place);
    if (!looped->connected()) {
      fmt::print(stderr, "sound: the host and viewer loops did not connect\n");
      return 1;
    }
    looped->attach(rig);
    fmt::print("through a host loop and a viewer loop on loopback\n");
  } else {
    direct.emplace(host_place, viewer_place);
    direct->attach(rig);
  }
  // The probes open after the sound objects, so rig.audio() below reports whether both sides
  // opened their devices.
  auto host_probe = capture::open_loopback_capture(host_place);
  auto viewer_probe = capture::open_loopback_capture(viewer_place);
  if (!rig.audio() || !host_probe || !viewer_probe) {
    fmt::print(stderr, "sound: the sound devices did not open\n");
    return 1;
  }
  rig.host_probe = std::move(*host_probe);
  rig.viewer_probe = std::move(*viewer_probe);
  // Both probes must have started before anything is timed.
  if (!capture::testing::warm_up(*rig.host_probe) ||
      !capture::testing::warm_up(*rig.viewer_probe)) {
    fmt::print(stderr, "sound: the sinks never started\n");
    return 1;
  }
  // Delay first, then gaps, on the same sound objects and probes.
  report_delay(rig);
  report_gaps(rig);
  return 0;
}

VX_BENCH("sound",
         "sound [--loops]  (host sink -> viewer sink delay and playback gaps; --loops: through "
         "real session loops on loopback)",
         run_sound);

}  // namespace
}  // namespace vx::bench
