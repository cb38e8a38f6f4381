// Video over a lossy path: the host's sender and the viewer's receiver on their
// own, and a real host loop and viewer loop through a simulated network.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

#include "local_control_plane.hpp"
#include "loop_pair.hpp"
#include "path_pair.hpp"
#include "synthetic_desktop.hpp"
#include "test_viewer.hpp"
#include "vx/capture/testing/fake_screen.hpp"
#include "vx/net/feedback.hpp"
#include "vx/net/hello.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/video_receiver.hpp"
#include "vx/runtime/video_sender.hpp"
#include "vx/runtime/viewer_loop.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using capture::DesktopFacilities;
using capture::DesktopResult;
using vx::testing::accept_with;

// The host's desktop: a window sliding over text for `moving` frames, then still,
// so that the last picture can be compared with what the viewer ends up showing.
struct Desktop {
  static constexpr std::uint32_t kWidth = 480;
  static constexpr std::uint32_t kHeight = 272;
  codec::testing::SyntheticDesktop desktop{kWidth, kHeight, codec::testing::Content::Window};
  std::uint64_t moving = 0;
  // The highest frame asked for (by the capture's own thread).
  mutable std::atomic<std::uint64_t> asked{0};

  capture::CapturedFrame frame(std::uint64_t index) const {
    std::uint64_t seen = asked.load();
    while (seen < index && !asked.compare_exchange_weak(seen, index)) {
    }
    capture::CapturedFrame f;
    f.width = kWidth;
    f.height = kHeight;
    f.stride = kWidth * 4;
    f.pixels.resize(desktop.frame_bytes());
    desktop.render(std::min(index, moving), f.pixels);
    return f;
  }

  DesktopFacilities facilities(std::shared_ptr<const Desktop> self) const {
    DesktopFacilities f;
    f.open_screen =
        [self](std::uint32_t) -> DesktopResult<std::unique_ptr<capture::ScreenCapture>> {
      auto screen = std::make_unique<capture::testing::FakeScreen>(
          capture::CaptureRegion{0, 0, kWidth, kHeight});
      screen->generate(
          [self](std::uint64_t index, capture::CapturedFrame& out) { out = self->frame(index); });
      screen->every(16ms);
      return screen;
    };
    return f;
  }
};

using Network = testing::LoopNetwork;

// The loop pair on the moving desktop, counting what the host encodes.
struct Loops : testing::LoopPair {
  std::shared_ptr<Desktop> desktop;
  std::uint64_t host_frames = 0;
  std::uint64_t host_keys = 0;
  std::vector<PathClock::time_point> key_times;
  PathClock::duration longest_pass{};  // a busy machine stretches the key frames' spacing

  Loops(const Network& network, std::uint64_t moving) : Loops(network, moving_desktop(moving)) {}

  void pass() override {
    const auto began = PathClock::now();
    LoopPair::pass();
    if (::testing::Test::HasFatalFailure()) return;
    if (host->last_pass().encoded) {
      ++host_frames;
      if (host->last_pass().keyframe) {
        ++host_keys;
        key_times.push_back(PathClock::now());
      }
    }
    longest_pass = std::max(longest_pass, PathClock::now() - began);
  }

  // Accepted without control, clipboard or files, until the first picture shows.
  bool connect() {
    if (!ready() || !accept_with(online, viewer->session_id(),
                                 {.control = false, .clipboard = false, .files = false}))
      return false;
    return run_until([&] { return viewer_state->picture_serial.load() > 0; }, 15s);
  }

  double psnr_of_last_picture() const {
    const auto picture = viewer_state->latest_picture.load();
    const auto source = desktop->frame(desktop->moving);
    return picture ? testing::psnr_against(*picture, source.pixels.data(), source.stride) : 0;
  }

 private:
  static std::shared_ptr<Desktop> moving_desktop(std::uint64_t moving) {
    auto made = std::make_shared<Desktop>();
    made->moving = moving;
    return made;
  }
  Loops(const Network& network, std::shared_ptr<Desktop> made)
      : LoopPair(made->facilities(made), {}, network), desktop(std::move(made)) {}
};

// Frames lost on the way come back through parity, resends and key frames on
// request: the viewer decodes nearly all of them, in order, and ends on the host's
// picture. A viewer without Repair gets resends only.
TEST(VideoRecovery, LoopsRecoverFromLossAndEndOnTheHostsPicture) {
  struct Case {
    const char* what;
    net::ImpairmentConfig to_viewer;
    std::uint32_t viewer_features;
    double decoded_share;
    bool rebuilds;  // scattered losses, which parity covers (bursts take whole frames)
    // Random losses always hit video; a few bursts in a short run may fall on sound,
    // Hello or the key exchange alone, leaving nothing for the video to recover.
    bool must_recover = true;
  };
  const Case cases[] = {
      {"5 % random loss, resends only",
       {.seed = 11, .loss = 0.05},
       net::kFeatureFeedback,
       0.85,
       false},
      {"5 % random loss", {.seed = 11, .loss = 0.05}, kSpokenFeatures, 0.85, net::kErasureBuilt},
      {"3 % loss in 30 ms bursts, 15 ms delay",
       {.seed = 12, .loss = 0.03, .burst = 30ms, .delay = 15ms, .jitter = 3ms},
       kSpokenFeatures,
       0.75,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Network network;
    network.to_viewer = c.to_viewer;
    network.to_host = {.seed = 99, .loss = c.to_viewer.loss, .delay = c.to_viewer.delay};
    network.viewer_features = c.viewer_features;
    Loops loops(network, 150);
    ASSERT_TRUE(loops.connect());
    const auto serial_at_start = loops.viewer_state->picture_serial.load();
    const auto frames_at_start = loops.host_frames;
    // Until the desktop stands still (however slowly a busy machine captures), and
    // then long enough for the last frames.
    ASSERT_TRUE(loops.run_until([&] { return loops.desktop->asked.load() >= 150; }, 60s));
    loops.run_for(1500ms);
    const auto& sent = loops.host->video().stats();
    const auto& got = loops.viewer->video_stats();
    const double shown =
        static_cast<double>(loops.viewer_state->picture_serial.load() - serial_at_start);
    const double encoded = static_cast<double>(loops.host_frames - frames_at_start);
    std::printf(
        "%s: decoded %.0f of %.0f, resent %llu, parity %llu, rebuilt %llu, key requests %llu, "
        "answered %llu, longest freeze %lld ms, PSNR %.1f dB\n",
        c.what, shown, encoded, static_cast<unsigned long long>(sent.resent),
        static_cast<unsigned long long>(sent.parity), static_cast<unsigned long long>(got.repaired),
        static_cast<unsigned long long>(got.key_requests),
        static_cast<unsigned long long>(sent.keys_answered),
        static_cast<long long>(got.longest_freeze.count() / 1000), loops.psnr_of_last_picture());
    std::printf(
        "  host: reports %llu, key requests %llu, refused %llu, target %.2f Mbit/s, received "
        "%.2f Mbit/s, queued %zu; viewer: gaps %llu, asked %llu, late %llu, dropped %llu\n",
        static_cast<unsigned long long>(sent.reports),
        static_cast<unsigned long long>(sent.key_requests),
        static_cast<unsigned long long>(sent.resend_refused),
        static_cast<double>(sent.target_bps) / 1e6, static_cast<double>(sent.received_bps) / 1e6,
        sent.queued, static_cast<unsigned long long>(got.gaps),
        static_cast<unsigned long long>(got.requested), static_cast<unsigned long long>(got.late),
        static_cast<unsigned long long>(got.frames_dropped));
    EXPECT_TRUE(loops.host->video().feedback());
    EXPECT_GT(sent.reports, 0u);
    if (c.must_recover) {
      EXPECT_GT(sent.resent + got.repaired, 0u);
    }
    if (c.rebuilds) {
      EXPECT_GT(got.repaired, 0u);
    }
    if ((c.viewer_features & net::kFeatureRepair) == 0) {
      EXPECT_EQ(sent.parity, 0u);
      EXPECT_GT(sent.resent, 0u);
    }
    EXPECT_GE(shown, encoded * c.decoded_share);
    EXPECT_GT(loops.psnr_of_last_picture(), 30.0);
  }
}

// A viewer that never announces reports gets the base stream's key frame every
// second; one that does gets only the key frame it starts with.
TEST(VideoRecovery, PeriodicKeyFramesOnlyForAViewerWithoutReports) {
  struct Case {
    const char* what;
    std::uint32_t features;
    std::uint64_t min_keys, max_keys;
  };
  const Case cases[] = {
      {"base viewer", 0, 3, 5},
      {"viewer with reports", kSpokenFeatures, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Network network;
    network.viewer_features = c.features;
    Loops loops(network, 1000);
    ASSERT_TRUE(loops.connect());
    loops.host_keys = 0;
    loops.key_times.clear();
    // The key frame that starts counted ids may fall after the first picture.
    loops.run_for(3200ms);
    EXPECT_GE(loops.host_keys, c.min_keys);
    EXPECT_LE(loops.host_keys, c.max_keys);
    EXPECT_EQ(loops.host->video().feedback(), c.features != 0);
    for (std::size_t i = 1; i < loops.key_times.size(); ++i) {
      if (c.features == 0) {
        EXPECT_LE(loops.key_times[i] - loops.key_times[i - 1], 1200ms + 2 * loops.longest_pass);
      }
    }
  }
}

// A link narrower than the preset's rate: a viewer that reports gets a stream that
// fits it and keeps its picture live; one that never sent a Hello gets exactly the
// preset's rate, as before (only the timing of its datagrams changes).
TEST(VideoRecovery, TheRateFollowsANarrowLinkOnlyForAViewerThatReports) {
  struct Case {
    const char* what;
    std::uint32_t features;
    bool follows;
  };
  const Case cases[] = {
      {"base viewer", 0, false},
      {"viewer with reports", kSpokenFeatures, true},
  };
  const std::uint64_t preset = std::uint64_t{codec::target_bitrate_kbps(
                                   codec::kPresetBalanced, Desktop::kWidth, Desktop::kHeight)} *
                               1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Network network;
    network.viewer_features = c.features;
    // A sixth of the preset's rate, so that even a slow (sanitized, busy) host fills
    // it; a deep queue, so that the base viewer's first key frame gets through.
    network.to_viewer.rate_bps = 250'000;
    network.to_viewer.queue_bytes = 250'000 / 8 * 2;  // two seconds
    Loops loops(network, 100000);
    ASSERT_TRUE(loops.connect());
    loops.run_for(4000ms);
    ASSERT_TRUE(loops.host->encoder());
    const auto serial = loops.viewer_state->picture_serial.load();
    loops.run_for(2000ms);
    if (c.follows) {
      EXPECT_LE(loops.host->video().target_bps(), preset / 2);
      // The running encoder came down with it (it takes the target before each
      // frame it encodes, so it may trail the newest one).
      EXPECT_LE(loops.host->encoder()->bitrate(), preset * 3 / 4);
      EXPECT_GT(loops.viewer_state->picture_serial.load(), serial) << "the picture stays live";
    } else {
      EXPECT_EQ(loops.host->video().target_bps(), preset);
      EXPECT_EQ(loops.host->encoder()->bitrate(), preset);
    }
  }
}

// What a hostile viewer can make the host do with its reports is bounded.
TEST(VideoRecovery, HostileReportsCostBoundedWork) {
  testing::PathPair pair;
  auto now = PathClock::now();
  VideoSender sender;
  sender.follow_peer(*pair.host, true, false);
  std::vector<std::uint8_t> frame(30 * 1100, 0x5A);
  const std::uint32_t first = pair.host->next_sequence();
  ASSERT_EQ(sender.send_frame(*pair.host, 64, 64, 1, 1, frame, true, now), 30u);
  (void)testing::PathPair::drain(*pair.viewer, now);

  auto report = [&](std::vector<std::uint32_t> resend, bool key) {
    net::Feedback f;
    f.key_frame_wanted = key;
    f.resend = std::move(resend);
    return *net::build_feedback(f);
  };
  std::vector<std::uint32_t> never_sent;
  for (std::uint32_t i = 0; i < net::kMaxFeedbackResend; ++i)
    never_sent.push_back(first + 100000 + i);
  std::vector<std::uint32_t> all_sent;
  for (std::uint32_t i = 0; i < 30; ++i) all_sent.push_back(first + i);

  // A thousand reports asking for sequences never sent, then the same real ones
  // again and again, then key frames, all within one second.
  for (int i = 0; i < 1000; ++i) sender.on_feedback(report(never_sent, false), *pair.host, now);
  EXPECT_EQ(sender.stats().resent, 0u);
  for (int i = 0; i < 1000; ++i) sender.on_feedback(report(all_sent, false), *pair.host, now);
  EXPECT_EQ(sender.stats().resent, 30u);  // each fragment once
  // The copies have sequences of their own; asking for those too stays within the budget.
  std::uint32_t next = pair.host->next_sequence();
  for (int round = 0; round < 100; ++round) {
    std::vector<std::uint32_t> copies;
    for (std::uint32_t i = 0; i < 30; ++i) copies.push_back(next - 30 + i);
    sender.on_feedback(report(copies, false), *pair.host, now);
    next = pair.host->next_sequence();
  }
  EXPECT_LE(sender.stats().resent, static_cast<std::uint64_t>(kResendBurst) + 30);
  for (int i = 0; i < 1000; ++i) {
    now += 1ms;
    sender.on_feedback(report({}, true), *pair.host, now);
    if (sender.key_frame_due(5, 0s, 1)) {
      (void)sender.send_frame(*pair.host, 64, 64, 1, 1, frame, true, now);
    }
  }
  EXPECT_EQ(sender.stats().key_requests, 1000u);
  EXPECT_LE(sender.stats().keys_answered, 1000 / 250 + 1u);
  EXPECT_GE(sender.stats().keys_answered, 1000 / 250 - 1u);
}

// The viewer's receiver hands out frames strictly in order: never a frame whose
// reference is missing, the missing one asked for at once and a key frame once it
// stays missing; a newer key frame makes what is older moot.
TEST(VideoRecovery, ReceiverDecodesInOrderAndNeverPastALostReference) {
  VideoReceiver rx;
  auto now = PathClock::now();
  std::uint32_t next_sequence = 500;
  // Sends one frame as the host would; returns the sequences that were lost.
  auto send = [&](std::uint32_t id, bool key, std::size_t bytes, std::size_t delivered) {
    std::vector<std::uint8_t> data(bytes, 0xAA);
    const std::uint8_t nal = key ? 0x65 : 0x41;  // H.264 IDR or non-IDR slice
    std::copy_n(std::array<std::uint8_t, 5>{0, 0, 0, 1, nal}.begin(), 5, data.begin());
    std::vector<std::uint32_t> lost;
    const auto fragments = net::build_video_fragments(64, 48, id, 1, data);
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      const std::uint32_t sequence = next_sequence++;
      if (i < delivered) {
        rx.on_datagram(sequence, now);
        rx.on_video(sequence, fragments[i], now);
      } else {
        lost.push_back(sequence);
      }
    }
    return std::make_pair(fragments, lost);
  };
  auto next_id = [&]() -> std::optional<std::uint32_t> {
    auto frame = rx.next_frame(now);
    if (!frame) return std::nullopt;
    rx.decoded(*frame, true, now);
    return frame->id;
  };
  auto report = [&] {
    auto bytes = rx.feedback(kSpokenFeatures, now);
    EXPECT_TRUE(bytes);
    return bytes ? *net::parse_feedback(*bytes) : net::Feedback{};
  };

  send(0x10000, true, 3000, 99);
  EXPECT_EQ(next_id(), 0x10000u);
  auto [second, second_lost] = send(0x10001, false, 2500, 0);  // all three fragments lost
  send(0x10002, false, 1000, 99);
  send(0x10003, false, 1000, 99);
  EXPECT_EQ(next_id(), std::nullopt) << "a frame whose reference is missing stays undecoded";

  auto first = report();
  EXPECT_EQ(first.resend, second_lost);
  EXPECT_FALSE(first.key_frame_wanted);
  EXPECT_EQ(first.last_good_frame, 0x10000u);
  now += 400ms;
  EXPECT_TRUE(report().key_frame_wanted) << "still missing after a while: a key frame is asked";

  // The lost fragments come again under sequences of their own.
  for (const auto& fragment : second) {
    const std::uint32_t sequence = next_sequence++;
    rx.on_datagram(sequence, now);
    rx.on_video(sequence, fragment, now);
  }
  EXPECT_EQ(next_id(), 0x10001u);
  EXPECT_EQ(next_id(), 0x10002u);
  EXPECT_EQ(next_id(), 0x10003u);
  EXPECT_EQ(next_id(), std::nullopt);
  EXPECT_FALSE(rx.wants_key_frame());

  // A key frame overtakes an unfinished frame before it.
  send(0x10004, false, 2500, 1);
  send(0x10005, true, 2000, 99);
  EXPECT_EQ(next_id(), 0x10005u);
  // The decoder refuses the next frame: what follows it is held back until a key frame.
  send(0x10006, false, 900, 99);
  auto refused = rx.next_frame(now);
  ASSERT_TRUE(refused);
  rx.decoded(*refused, false, now);
  send(0x10007, false, 900, 99);
  EXPECT_EQ(next_id(), std::nullopt);
  (void)rx.feedback(kSpokenFeatures, now);
  EXPECT_TRUE(rx.wants_key_frame());
  send(0x10008, true, 2000, 99);
  EXPECT_EQ(next_id(), 0x10008u);
  EXPECT_EQ(rx.stats().frames_decoded, 6u);
}

// However many frames a host starts and never finishes, the receiver holds a
// bounded number of them.
TEST(VideoRecovery, ReceiverBoundsWhatItHolds) {
  VideoReceiver rx;
  const auto now = PathClock::now();
  std::vector<std::uint8_t> data(4000, 0x11);
  for (std::uint32_t id = 0; id < 1000; ++id) {
    const auto fragments = net::build_video_fragments(64, 48, 0x10000 + id, 1, data);
    rx.on_video(id, fragments[0], now);  // never the rest
  }
  EXPECT_GE(rx.stats().frames_dropped, 1000 - kMaxFramesInFlight);
  EXPECT_EQ(rx.next_frame(now), std::nullopt);
}

}  // namespace
}  // namespace vx::runtime
