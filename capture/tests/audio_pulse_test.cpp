// The sound back-end against a real sound server: the one the test environment
// names (PULSE_SERVER, with its null sink as the default) and, for the stopped
// server, one of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vx/capture/audio.hpp"
#include "vx/capture/testing/sound_server.hpp"
#include "vx/capture/testing/tone.hpp"

namespace vx::capture {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::channel;
using testing::first_loud;
using testing::rms;
using testing::sine;
using testing::tone_amplitude;

bool have_server() { return std::getenv("PULSE_SERVER") != nullptr; }

#define VX_NEED_SOUND_SERVER() \
  if (!have_server()) GTEST_SKIP() << "no sound server (PULSE_SERVER unset)"

struct Recording {
  std::vector<std::int16_t> samples;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// Reads for the given time, as a session loop would: often, never waiting.
Recording record_for(LoopbackCapture& capture, Clock::duration how_long,
                     const std::function<void()>& each_turn = {}) {
  Recording out;
  const auto end = Clock::now() + how_long;
  while (Clock::now() < end) {
    if (each_turn) each_turn();
    while (true) {
      auto chunk = capture.read();
      EXPECT_TRUE(chunk.has_value()) << chunk.error().display();
      if (!chunk || !*chunk) break;
      out.rate = (*chunk)->rate;
      out.channels = (*chunk)->channels;
      out.samples.insert(out.samples.end(), (*chunk)->samples.begin(), (*chunk)->samples.end());
    }
    std::this_thread::sleep_for(2ms);
  }
  return out;
}

// An idle null sink renders in long blocks until a low-latency client has been
// served once, so the first sound reaches its monitor only after a second or so.
// Waits for that first chunk, so the checks that follow see the steady state.
void warm_up(LoopbackCapture& capture) {
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    auto chunk = capture.read();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
    if (*chunk) return;
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "the monitor never delivered";
}

// The tone on the first channel, judged on its best 50 ms after the onset: its
// amplitude at the expected frequency, at the octave above, and its level. The best
// window, because a loaded machine may starve the device now and then; those
// gaps are measured by the sound bench, not judged here.
struct ToneCheck {
  double at_frequency = 0;
  double at_octave = 0;
  double level = 0;
};

std::optional<ToneCheck> check_tone(const Recording& rec, double frequency) {
  const auto left = channel(rec.samples, rec.channels, 0);
  const auto onset = first_loud(left, 1000);
  const std::size_t window = rec.rate / 20;
  if (!onset || *onset + window > left.size()) {
    return std::nullopt;
  }
  std::optional<ToneCheck> best;
  for (std::size_t start = *onset; start + window <= left.size(); start += rec.rate / 200) {
    const std::span<const double> part(left.data() + start, window);
    const ToneCheck check{tone_amplitude(part, frequency, rec.rate),
                          tone_amplitude(part, frequency * 2, rec.rate), rms(part)};
    if (!best || check.at_frequency > best->at_frequency) best = check;
  }
  return best;
}

// Plays 10 ms pieces of a tone as the viewer loop does when packets arrive.
class TonePlayer {
 public:
  TonePlayer(AudioOutput& output, double frequency, double peak, std::uint16_t channels,
             std::uint32_t rate)
      : output_(output), frequency_(frequency), peak_(peak), channels_(channels), rate_(rate) {}

  void turn() {
    const auto now = Clock::now();
    if (now < next_) return;
    next_ = (next_ == Clock::time_point{} ? now : next_) + 10ms;
    const auto piece = sine(frequency_, peak_, rate_ / 100, channels_, rate_, frame_);
    frame_ += rate_ / 100;
    const auto played = output_.play(piece, channels_, rate_);
    EXPECT_TRUE(played.has_value()) << played.error().display();
  }

 private:
  AudioOutput& output_;
  double frequency_;
  double peak_;
  std::uint16_t channels_;
  std::uint32_t rate_;
  std::size_t frame_ = 0;
  Clock::time_point next_{};
};

TEST(LoopbackCapture, HearsAToneAnotherProgramPlays) {
  VX_NEED_SOUND_SERVER();
  auto capture = open_loopback_capture();
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  warm_up(**capture);

  // 0.6 s of 1 kHz at half scale, played by the server's own client program.
  const auto file =
      std::filesystem::temp_directory_path() / ("vx-tone-" + std::to_string(::getpid()) + ".raw");
  {
    const auto tone = sine(1000, 16384, 28800, 2, 48000);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(tone.data()),
              static_cast<std::streamsize>(tone.size() * sizeof(std::int16_t)));
  }
  const std::string command =
      "pacat --playback --raw --format=s16le --rate=48000 --channels=2 " + file.string();
  std::unique_ptr<FILE, int (*)(FILE*)> player(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(player, nullptr);
  const auto rec = record_for(**capture, 1200ms);
  player.reset();
  std::filesystem::remove(file);

  EXPECT_EQ(rec.rate, 48000u);
  EXPECT_EQ(rec.channels, 2);
  const auto tone = check_tone(rec, 1000);
  ASSERT_TRUE(tone.has_value()) << "no tone in " << rec.samples.size() << " samples";
  EXPECT_NEAR(tone->at_frequency, 16384, 16384 * 0.1);
  EXPECT_LT(tone->at_octave, 16384 * 0.05);
  EXPECT_NEAR(tone->level, 16384 / std::sqrt(2.0), 16384 * 0.1);
}

TEST(AudioOutput, IsHeardOnTheSinkMonitor) {
  VX_NEED_SOUND_SERVER();
  auto capture = open_loopback_capture();
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  warm_up(**capture);
  auto output = open_audio_output();
  ASSERT_TRUE(output.has_value()) << output.error().display();

  // The stream format at another rate and mono: the output converts to the sink's.
  TonePlayer player(**output, 440, 12000, 1, 24000);
  const auto rec = record_for(**capture, 800ms, [&] { player.turn(); });
  const auto tone = check_tone(rec, 440);
  ASSERT_TRUE(tone.has_value()) << "no tone in " << rec.samples.size() << " samples";
  EXPECT_NEAR(tone->at_frequency, 12000, 12000 * 0.15);
  EXPECT_LT(tone->at_octave, 12000 * 0.05);
}

TEST(AudioOutput, FullBufferDropsAndSucceeds) {
  VX_NEED_SOUND_SERVER();
  auto output = open_audio_output();
  ASSERT_TRUE(output.has_value()) << output.error().display();
  // A whole second at once: far more than the device buffer takes.
  const auto second = sine(440, 8000, 48000, 2, 48000);
  const auto started = Clock::now();
  for (int i = 0; i < 5; ++i) {
    const auto played = (*output)->play(second, 2, 48000);
    EXPECT_TRUE(played.has_value()) << played.error().display();
  }
  // Nothing was queued behind the device: five seconds of sound took no waiting.
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_TRUE((*output)->play({}, 2, 48000).has_value());
}

TEST(SoundDevices, FloatDeviceAtAnotherRateAndChannelCount) {
  VX_NEED_SOUND_SERVER();
  // A sink of its own: 32-bit float, 44.1 kHz, mono.
  const std::string sink = "vx_float_" + std::to_string(::getpid());
  const std::string load = "pactl load-module module-null-sink sink_name=" + sink +
                           " format=float32le rate=44100 channels=1";
  std::unique_ptr<FILE, int (*)(FILE*)> loaded(::popen(load.c_str(), "r"), ::pclose);
  ASSERT_NE(loaded, nullptr);
  char module[32] = {};
  ASSERT_NE(std::fgets(module, sizeof module, loaded.get()), nullptr);
  loaded.reset();
  struct Unload {
    std::string id;
    ~Unload() { std::system(("pactl unload-module " + id + " >/dev/null 2>&1").c_str()); }
  } unload{std::to_string(std::atoi(module))};

  const AudioPlace place{.server = "", .sink = sink};
  auto capture = open_loopback_capture(place);
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  warm_up(**capture);
  auto output = open_audio_output(place);
  ASSERT_TRUE(output.has_value()) << output.error().display();

  TonePlayer player(**output, 1000, 16000, 2, 48000);
  const auto rec = record_for(**capture, 800ms, [&] { player.turn(); });
  EXPECT_EQ(rec.rate, 44100u);
  EXPECT_EQ(rec.channels, 1);
  const auto tone = check_tone(rec, 1000);
  ASSERT_TRUE(tone.has_value()) << "no tone in " << rec.samples.size() << " samples";
  // s / 32768 out and f x 32767 back lose at most one step of level.
  EXPECT_NEAR(tone->at_frequency, 16000, 16000 * 0.1);
  EXPECT_LT(tone->at_octave, 16000 * 0.05);
}

TEST(SoundDevices, OpenFailuresNameTheStep) {
  struct Case {
    AudioPlace place;
    const char* prefix;
  };
  const Case cases[] = {
      {{.server = "unix:/nonexistent/vx-sound", .sink = ""}, "audio: connect: "},
  };
  for (const auto& c : cases) {
    auto capture = open_loopback_capture(c.place);
    ASSERT_FALSE(capture.has_value());
    EXPECT_TRUE(capture.error().display().starts_with(c.prefix)) << capture.error().display();
    auto output = open_audio_output(c.place);
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(output.error().display().starts_with(c.prefix)) << output.error().display();
  }
  if (have_server()) {
    auto capture = open_loopback_capture({.server = "", .sink = "vx_no_such_sink"});
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().display(), "audio: connect: No such entity");
  }
}

TEST(SoundDevices, StoppedServerIsAReadAndPlayError) {
  testing::PrivateSoundServer server;
  if (server.server().empty()) GTEST_SKIP() << "cannot start a sound server";
  const AudioPlace place{.server = server.server(), .sink = ""};
  auto capture = open_loopback_capture(place);
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  warm_up(**capture);
  auto output = open_audio_output(place);
  ASSERT_TRUE(output.has_value()) << output.error().display();

  server.stop();
  // The event thread notices the closed connection shortly after.
  DesktopResult<std::optional<AudioChunk>> read = std::nullopt;
  DesktopResult<void> played;
  const auto samples = sine(440, 8000, 480, 2, 48000);
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline && (read.has_value() || played.has_value())) {
    if (read.has_value()) read = (*capture)->read();
    if (played.has_value()) played = (*output)->play(samples, 2, 48000);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().display().starts_with("audio: record: ")) << read.error().display();
  ASSERT_FALSE(played.has_value());
  EXPECT_TRUE(played.error().display().starts_with("audio: playback: "))
      << played.error().display();
  // A stopped capture stays quiet about it and keeps failing, it does not crash.
  (*capture)->stop();
  EXPECT_FALSE((*capture)->read().has_value());
}

}  // namespace
}  // namespace vx::capture
