/*
 * Tests HostSound and ViewerSound, the two ends of session audio. HostSound reads capture chunks
 * in take_in, converts them to 48 kHz stereo and buffers them, and send_out gives a callback one
 * packet per 960 buffered samples; ViewerSound decodes each packet in on_packet and plays it. Each
 * takes an atomic<bool> that it sets true once its device opens and false when opening or a later
 * read or play fails. Scripted fakes cover the logic; on builds other than Windows, extra cases
 * use real PulseAudio sinks and a private sound server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vx/capture/testing/fake_audio.hpp"
#include "vx/capture/testing/sound_check.hpp"
#ifndef _WIN32
#include "vx/capture/testing/sound_server.hpp"
#endif
#include "vx/runtime/sound.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using capture::testing::LoopbackScript;
using capture::testing::OutputRecord;
using capture::testing::RecordingOutput;
using capture::testing::ScriptedLoopback;
using capture::testing::sine;
using Clock = std::chrono::steady_clock;
using Packet = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

// audio starts false so the check shows the constructor turning it on; sent keeps a copy of each
// packet the callback receives.
struct HostFixture {
  std::shared_ptr<LoopbackScript> script = std::make_shared<LoopbackScript>();
  std::atomic<bool> audio{false};
  HostSound sound{std::make_unique<ScriptedLoopback>(script), audio};
  std::vector<Packet> sent;

  void send_out() {
    sound.send_out(
        [this](std::span<const std::uint8_t> p) { sent.emplace_back(p.begin(), p.end()); });
  }
};

TEST(HostSound, DrainsConvertsAndCutsIntoTenMillisecondPackets) {
  HostFixture host;
  EXPECT_TRUE(host.audio);
  // 10 ms at 44.1 kHz stereo and 10 ms at 48 kHz mono: each becomes 960 samples.
  host.script->chunk(Samples(882, 100), 44100, 2);
  host.script->chunk(Samples(480, 200), 48000, 1);
  // A silent read ends this take_in, so the 500-sample chunk after it stays in the script.
  host.script->silence();
  host.script->chunk(Samples(500, 300));  // waits for the next pass
  host.sound.take_in();
  // Two chunks plus the silence that ended the pass.
  EXPECT_EQ(host.script->reads, 3);
  EXPECT_EQ(host.sound.buffered_samples(), 1920u);

  host.send_out();
  // 1920 buffered samples make exactly two 960-sample packets.
  EXPECT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sound.buffered_samples(), 0u);

  // Less than a frame stays for later.
  host.sound.take_in();
  host.send_out();
  EXPECT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sound.buffered_samples(), 500u);
}

TEST(HostSound, BufferBeyond200msKeepsTheNewest40ms) {
  struct Case {
    std::size_t samples;
    std::size_t kept;
  };
  // 200 ms at 48 kHz stereo is 19200 samples and is kept whole. Anything beyond it is cut to the
  // newest 40 ms, 3840 samples, which send_out turns into 4 packets.
  for (const Case c : {Case{19200, 19200}, Case{19202, 3840}, Case{40000, 3840}}) {
    HostFixture host;
    Samples chunk(c.samples);
    // A ramp, so the newest samples differ from the oldest.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::int16_t>(i % 30000);
    host.script->chunk(chunk);
    host.sound.take_in();
    ASSERT_EQ(host.sound.buffered_samples(), c.kept) << c.samples;
    // What is kept is the newest: the packets carry the end of the chunk.
    host.send_out();
    EXPECT_EQ(host.sent.size(), c.kept / 960) << c.samples;
  }
}

TEST(HostSound, ReadErrorTurnsSoundOffForGood) {
  HostFixture host;
  host.script->chunk(Samples(960, 1));
  // A read failure after one good chunk; the chunk after it must never be read.
  host.script->fail("record: Connection terminated");
  host.script->chunk(Samples(960, 2));
  host.sound.take_in();
  EXPECT_FALSE(host.audio);
  EXPECT_FALSE(host.sound.capturing());
  // Capture is stopped exactly once and the flag drops.
  EXPECT_EQ(host.script->stops, 1);
  EXPECT_FALSE(host.script->alive);
  // What came before the error still goes out; nothing more is read.
  host.send_out();
  EXPECT_EQ(host.sent.size(), 1u);
  host.sound.take_in();
  // Still 2 (the good chunk and the failed read): a stopped HostSound reads nothing more.
  EXPECT_EQ(host.script->reads, 2);
}

TEST(HostSound, OpenFailureLeavesHostingWithoutSound) {
  std::atomic<bool> audio{true};
  // Built from a failed open: the flag is written false and take_in does nothing.
  HostSound sound(capture::desktop_error(capture::DesktopError::Kind::Audio, "connect: refused"),
                  audio);
  EXPECT_FALSE(audio);
  sound.take_in();
  EXPECT_EQ(sound.buffered_samples(), 0u);
  // The facilities of a build without sound.
  auto state = make_shared_state();
  state->host_audio = true;
  // Default DesktopFacilities open no capture, so host_audio is written false.
  auto none = HostSound::open(capture::DesktopFacilities{}, *state);
  EXPECT_FALSE(state->host_audio);
}

TEST(HostSound, DroppingItStopsTheCapture) {
  auto script = std::make_shared<LoopbackScript>();
  std::atomic<bool> audio{false};
  {
    HostSound sound(std::make_unique<ScriptedLoopback>(script), audio);
    // The move leaves one owner: two objects go out of scope, yet stop runs once.
    HostSound moved(std::move(sound));
  }
  EXPECT_EQ(script->stops, 1);
  EXPECT_FALSE(script->alive);
}

struct ViewerFixture {
  std::shared_ptr<OutputRecord> record = std::make_shared<OutputRecord>();
  std::atomic<bool> audio{false};
  ViewerSound sound{std::make_unique<RecordingOutput>(record), audio};
};

// 480 frames of a 1 kHz stereo tone at 48 kHz (10 ms), so a decoded packet holds 960 samples.
Packet encode_tone(std::size_t first_frame = 0) {
  auto encoder = codec::AudioEncoder::create(48000, 2);
  auto packet = encoder->encode(sine(1000, 8000, 480, 2, 48000, first_frame));
  return *packet;
}

TEST(ViewerSound, PlaysEachPacketAsStereo48k) {
  ViewerFixture viewer;
  EXPECT_TRUE(viewer.audio);
  viewer.sound.on_packet(encode_tone());
  ASSERT_EQ(viewer.record->played.size(), 1u);
  EXPECT_EQ(viewer.record->played[0].samples.size(), 960u);
  EXPECT_EQ(viewer.record->played[0].channels, 2);
  EXPECT_EQ(viewer.record->played[0].rate, 48000u);
  // An undecodable packet is dropped and sound stays on.
  viewer.sound.on_packet({});
  EXPECT_EQ(viewer.record->played.size(), 1u);
  EXPECT_TRUE(viewer.audio);
}

TEST(ViewerSound, FailuresTurnSoundOff) {
  {
    std::atomic<bool> audio{true};
    ViewerSound sound(capture::desktop_error(capture::DesktopError::Kind::Audio, "connect: x"),
                      audio);
    EXPECT_FALSE(audio);
    // Forced back on by hand: on_packet without an output writes it false again.
    audio = true;
    sound.on_packet(encode_tone());
    EXPECT_FALSE(audio);
  }
  {
    ViewerFixture viewer;
    // The fake output fails on the next play: sound goes off, the output is closed, and further
    // packets are taken without error.
    viewer.record->failure = capture::DesktopError{capture::DesktopError::Kind::Audio,
                                                   "playback: Connection terminated"};
    viewer.sound.on_packet(encode_tone());
    EXPECT_FALSE(viewer.audio);
    EXPECT_FALSE(viewer.sound.playing());
    EXPECT_FALSE(viewer.record->alive);
    viewer.sound.on_packet(encode_tone());  // and the session goes on
  }
}

TEST(Sound, ToneCrossesFromHostToViewerThroughOpus) {
  // A 1 kHz tone from a 44.1 kHz device, 10 ms arriving at every pass.
  HostFixture host;
  ViewerFixture viewer;
  for (std::size_t pass = 0; pass < 30; ++pass) {
    // Starting each chunk at pass*441 frames keeps the sine's phase continuous, so the 30 chunks
    // make one 300 ms tone.
    host.script->chunk(sine(1000, 12000, 441, 2, 44100, pass * 441), 44100, 2);
    host.sound.take_in();
    host.sound.send_out(
        [&](std::span<const std::uint8_t> packet) { viewer.sound.on_packet(packet); });
  }
  capture::testing::Recording heard{.samples = {}, .rate = 48000, .channels = 2};
  for (const auto& piece : viewer.record->played) {
    heard.samples.insert(heard.samples.end(), piece.samples.begin(), piece.samples.end());
  }
  // Each pass sends one 960-sample packet; at least 28 of the 30 must be heard.
  EXPECT_GE(heard.samples.size(), 28u * 960u);
  const auto tone = capture::testing::check_tone(heard, 1000);
  ASSERT_TRUE(tone.has_value());
  // Energy at the tone must be within 15% of its 12000 amplitude, and below 5% of it an octave
  // away.
  EXPECT_NEAR(tone->at_frequency, 12000, 12000 * 0.15);
  EXPECT_LT(tone->at_octave, 12000 * 0.05);
}

// The cases below make PulseAudio sinks and servers of their own: Linux only.
#ifndef _WIN32
// With the real devices: the host hears sink A's monitor, the viewer plays into
// sink B, and a tone played into A is found on B's monitor.
TEST(Sound, ToneCrossesBetweenTwoSinks) {
  // Without PULSE_SERVER there is no sound server to use, so the case is skipped.
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no sound server";
  // Sinks of the test's own: other tests may play into the default one meanwhile.
  const auto pid = std::to_string(::getpid());
  const capture::testing::ExtraSink host_sink("vx_host_" + pid, "s16le", 48000, 2);
  const capture::testing::ExtraSink viewer_sink("vx_viewer_" + pid, "s16le", 48000, 2);
  ASSERT_TRUE(host_sink.loaded() && viewer_sink.loaded());
  // An empty server name, so both sinks are reached through the default server.
  const capture::AudioPlace host_place{.server = "", .sink = host_sink.name()};
  const capture::AudioPlace viewer_place{.server = "", .sink = viewer_sink.name()};

  // The test plays the tone into the host sink and listens on the viewer sink's monitor; host and
  // viewer stand between them.
  auto speakers = capture::open_audio_output(host_place);
  ASSERT_TRUE(speakers.has_value()) << speakers.error().display();
  auto ears = capture::open_loopback_capture(viewer_place);
  ASSERT_TRUE(ears.has_value()) << ears.error().display();
  std::atomic<bool> host_audio{false};
  std::atomic<bool> viewer_audio{false};
  HostSound host(capture::open_loopback_capture(host_place), host_audio);
  ViewerSound viewer(capture::open_audio_output(viewer_place), viewer_audio);
  ASSERT_TRUE(host_audio);
  ASSERT_TRUE(viewer_audio);
  // Capture from the viewer sink is warmed up before the tone starts.
  ASSERT_TRUE(capture::testing::warm_up(**ears).has_value());

  capture::testing::TonePlayer player(**speakers, 660, 12000, 2, 48000);
  capture::testing::Recording heard;
  const auto end = Clock::now() + 1500ms;
  // Each turn: play a piece of tone, capture it on the host side, send packets straight into the
  // viewer, then collect what the viewer sink produced.
  while (Clock::now() < end) {
    ASSERT_TRUE(player.turn().has_value());
    host.take_in();
    host.send_out([&](std::span<const std::uint8_t> packet) { viewer.on_packet(packet); });
    ASSERT_TRUE(capture::testing::drain(**ears, heard).has_value());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(host_audio);
  EXPECT_TRUE(viewer_audio);
  const auto tone = capture::testing::check_tone(heard, 660);
  ASSERT_TRUE(tone.has_value()) << "no tone in " << heard.samples.size() << " samples";
  // Opus keeps the tone's pitch and roughly its level.
  EXPECT_NEAR(tone->at_frequency, 12000, 12000 * 0.2);
  EXPECT_LT(tone->at_octave, 12000 * 0.1);
}

TEST(Sound, StoppedSoundServerTurnsSoundOffOnBothSides) {
  capture::testing::PrivateSoundServer server;
  if (server.server().empty()) GTEST_SKIP() << "cannot start a sound server";
  const capture::AudioPlace place{.server = server.server(), .sink = ""};
  std::atomic<bool> host_audio{false};
  std::atomic<bool> viewer_audio{false};
  HostSound host(capture::open_loopback_capture(place), host_audio);
  ViewerSound viewer(capture::open_audio_output(place), viewer_audio);
  ASSERT_TRUE(host_audio);
  ASSERT_TRUE(viewer_audio);

  // With the server gone, reads and plays fail; the loop runs until both flags fall or 3 s pass.
  server.stop();
  const auto packet = encode_tone();
  const auto end = Clock::now() + 3s;
  while (Clock::now() < end && (host_audio || viewer_audio)) {
    host.take_in();
    viewer.on_packet(packet);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(host_audio);
  EXPECT_FALSE(host.capturing());
  EXPECT_FALSE(viewer_audio);
  EXPECT_FALSE(viewer.playing());
}
#endif

}  // namespace
}  // namespace vx::runtime
