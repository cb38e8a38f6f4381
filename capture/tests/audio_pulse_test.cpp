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
#include "vx/capture/testing/sound_check.hpp"
#include "vx/capture/testing/sound_server.hpp"

namespace vx::capture {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::check_tone;
using testing::drain;
using testing::Recording;
using testing::sine;

bool have_server() { return std::getenv("PULSE_SERVER") != nullptr; }

#define VX_NEED_SOUND_SERVER() \
  if (!have_server()) GTEST_SKIP() << "no sound server (PULSE_SERVER unset)"

// Reads for the given time, as a session loop would: often, never waiting.
Recording record_for(LoopbackCapture& capture, Clock::duration how_long,
                     const std::function<void()>& each_turn = {}) {
  Recording out;
  const auto end = Clock::now() + how_long;
  while (Clock::now() < end) {
    if (each_turn) each_turn();
    const auto drained = drain(capture, out);
    EXPECT_TRUE(drained.has_value()) << drained.error().display();
    std::this_thread::sleep_for(2ms);
  }
  return out;
}

void warm_up(LoopbackCapture& capture) {
  const auto warm = testing::warm_up(capture);
  ASSERT_TRUE(warm.has_value()) << warm.error().display();
}

// The capture of a place's sink monitor, warmed up, and an output into that sink.
struct SinkDevices {
  std::unique_ptr<LoopbackCapture> capture;
  std::unique_ptr<AudioOutput> output;
};

void open_devices(const AudioPlace& place, SinkDevices& devices) {
  auto capture = open_loopback_capture(place);
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  warm_up(**capture);
  auto output = open_audio_output(place);
  ASSERT_TRUE(output.has_value()) << output.error().display();
  devices = {std::move(*capture), std::move(*output)};
}

// Tests run side by side on one server, so each that listens has a sink of its own.
testing::ExtraSink own_sink(const char* what, const char* format = "s16le", unsigned rate = 48000,
                            unsigned channels = 2) {
  return testing::ExtraSink(std::string("vx_") + what + "_" + std::to_string(::getpid()), format,
                            rate, channels);
}

// Plays 10 ms pieces of a tone as the viewer loop does when packets arrive.
struct Player {
  testing::TonePlayer tone;
  void turn() {
    const auto played = tone.turn();
    EXPECT_TRUE(played.has_value()) << played.error().display();
  }
};

TEST(LoopbackCapture, HearsAToneAnotherProgramPlays) {
  VX_NEED_SOUND_SERVER();
  const auto sink = own_sink("hears");
  ASSERT_TRUE(sink.loaded());
  auto capture = open_loopback_capture({.server = "", .sink = sink.name()});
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
      "pacat --playback --raw --format=s16le --rate=48000 --channels=2 --device=" + sink.name() +
      " " + file.string();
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
  const auto sink = own_sink("heard");
  ASSERT_TRUE(sink.loaded());
  const AudioPlace place{.server = "", .sink = sink.name()};
  SinkDevices devices;
  ASSERT_NO_FATAL_FAILURE(open_devices(place, devices));

  // The stream format at another rate and mono: the output converts to the sink's.
  Player player{{*devices.output, 440, 12000, 1, 24000}};
  const auto rec = record_for(*devices.capture, 800ms, [&] { player.turn(); });
  const auto tone = check_tone(rec, 440);
  ASSERT_TRUE(tone.has_value()) << "no tone in " << rec.samples.size() << " samples";
  EXPECT_NEAR(tone->at_frequency, 12000, 12000 * 0.15);
  EXPECT_LT(tone->at_octave, 12000 * 0.05);
}

TEST(AudioOutput, WhatDoesNotFitIsDroppedNotQueued) {
  VX_NEED_SOUND_SERVER();
  const auto sink = own_sink("drops");
  ASSERT_TRUE(sink.loaded());
  const AudioPlace place{.server = "", .sink = sink.name()};
  SinkDevices devices;
  ASSERT_NO_FATAL_FAILURE(open_devices(place, devices));

  // A whole second in one call, then again into the full buffer: both succeed,
  // and only what the device buffer holds is heard.
  const auto second = sine(440, 8000, 48000, 2, 48000);
  for (int i = 0; i < 2; ++i) {
    const auto played = devices.output->play(second, 2, 48000);
    EXPECT_TRUE(played.has_value()) << played.error().display();
  }
  EXPECT_TRUE(devices.output->play({}, 2, 48000).has_value());
  const auto rec = record_for(*devices.capture, 600ms);
  const auto left = testing::channel(rec.samples, rec.channels, 0);
  std::size_t loud = 0;
  for (const double x : left) loud += std::abs(x) > 1000 ? 1 : 0;
  EXPECT_GT(loud, 0u);
  // At most a tenth of a second of it (the buffer is a few tens of ms).
  EXPECT_LT(loud, 4800u) << loud << " frames heard";
}

TEST(SoundDevices, DefaultSinkOpens) {
  VX_NEED_SOUND_SERVER();
  auto output = open_audio_output();
  ASSERT_TRUE(output.has_value()) << output.error().display();
  auto capture = open_loopback_capture();
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  EXPECT_TRUE((*capture)->read().has_value());
}

TEST(SoundDevices, FloatDeviceAtAnotherRateAndChannelCount) {
  VX_NEED_SOUND_SERVER();
  // A sink of its own: 32-bit float, 44.1 kHz, mono.
  const auto sink = own_sink("float", "float32le", 44100, 1);
  ASSERT_TRUE(sink.loaded());
  const AudioPlace place{.server = "", .sink = sink.name()};
  SinkDevices devices;
  ASSERT_NO_FATAL_FAILURE(open_devices(place, devices));

  Player player{{*devices.output, 1000, 16000, 2, 48000}};
  const auto rec = record_for(*devices.capture, 800ms, [&] { player.turn(); });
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
  SinkDevices devices;
  ASSERT_NO_FATAL_FAILURE(open_devices(place, devices));

  server.stop();
  // The event thread notices the closed connection shortly after.
  DesktopResult<std::optional<AudioChunk>> read = std::nullopt;
  DesktopResult<void> played;
  const auto samples = sine(440, 8000, 480, 2, 48000);
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline && (read.has_value() || played.has_value())) {
    if (read.has_value()) read = devices.capture->read();
    if (played.has_value()) played = devices.output->play(samples, 2, 48000);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().display().starts_with("audio: record: ")) << read.error().display();
  ASSERT_FALSE(played.has_value());
  EXPECT_TRUE(played.error().display().starts_with("audio: playback: "))
      << played.error().display();
  // A stopped capture stays quiet about it and keeps failing, it does not crash.
  devices.capture->stop();
  EXPECT_FALSE(devices.capture->read().has_value());
}

}  // namespace
}  // namespace vx::capture
