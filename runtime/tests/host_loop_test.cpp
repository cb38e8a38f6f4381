#include "vx/runtime/host_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>

#include "input_pacer.hpp"
#include "local_control_plane.hpp"
#include "synthetic_desktop.hpp"
#include "test_viewer.hpp"
#include "vx/capture/testing/fake_clipboard.hpp"
#include "vx/capture/testing/fake_input.hpp"
#include "vx/capture/testing/fake_screen.hpp"
#include "vx/core/crc32.hpp"
#include "vx/net/file_message.hpp"
#include "vx/net/fragment.hpp"
#include "vx/net/seal.hpp"
#include "xfer_fixture.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using capture::CapturedFrame;
using capture::CaptureRegion;
using capture::testing::FakeScreen;
using capture::testing::InjectedEvent;
using capture::testing::InputRecording;
using capture::testing::RecordingInjector;
using capture::testing::ScreenProbe;
using runtime::testing::TestViewer;
using vx::testing::LocalControlPlane;
using vx::testing::OnlineHost;
using xfer::testing::Bytes;
using xfer::testing::listing;
using xfer::testing::TempDir;

// A desktop picture with text, a taskbar and a window, as the capture delivers it.
CapturedFrame desktop_picture(std::uint32_t width, std::uint32_t height) {
  codec::testing::SyntheticDesktop desktop(width, height, codec::testing::Content::Static);
  CapturedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.pixels.resize(desktop.frame_bytes());
  desktop.render(0, frame.pixels);
  return frame;
}

// A clock the test moves on by hand, on top of the real one.
struct ShiftedClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_us =
      std::make_shared<std::atomic<std::int64_t>>(0);
  HostClock clock() const {
    return [offset = offset_us] {
      return PathClock::now() + std::chrono::microseconds(offset->load());
    };
  }
  void advance(std::chrono::microseconds by) const { offset_us->fetch_add(by.count()); }
};

struct EncoderCall {
  std::uint32_t width, height, bitrate;
  std::uint8_t preset;
};

// One host with a scripted screen and a recording injector, driven pass by pass.
struct Host {
  LocalControlPlane& plane;
  OnlineHost online;
  std::shared_ptr<SharedState> shared = make_shared_state();
  std::shared_ptr<InputRecording> input = std::make_shared<InputRecording>();
  std::shared_ptr<ScreenProbe> probe = std::make_shared<ScreenProbe>();
  std::shared_ptr<std::vector<EncoderCall>> encoders = std::make_shared<std::vector<EncoderCall>>();
  // Encoder creation fails for the sizes this says no to (none unless a test sets it).
  std::shared_ptr<std::function<bool(std::uint32_t, std::uint32_t)>> refuse =
      std::make_shared<std::function<bool(std::uint32_t, std::uint32_t)>>();
  ShiftedClock clock;
  std::unique_ptr<HostLoop> loop;

  Host(LocalControlPlane& p, std::function<void(FakeScreen&)> script,
       CaptureRegion region = {0, 0, 640, 360},
       const std::function<void(HostLoopOptions&)>& adjust = {})
      : plane(p), online(p.host("host@example.org")) {
    HostLoopOptions options;
    options.facilities = {};  // no sound or clipboard unless a test adds them
    options.facilities.open_screen = [=, this](std::uint32_t) {
      auto screen = std::make_unique<FakeScreen>(region);
      screen->watch(probe);
      script(*screen);
      return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(std::move(screen));
    };
    options.facilities.open_injector = [recording = input] {
      return capture::DesktopResult<std::unique_ptr<capture::InputInjector>>(
          std::make_unique<RecordingInjector>(recording));
    };
    options.make_encoder = [calls = encoders, refuse = refuse](
                               std::uint32_t w, std::uint32_t h, std::uint32_t bitrate,
                               std::uint8_t preset) -> codec::CodecResult<codec::VideoEncoder> {
      calls->push_back({w, h, bitrate, preset});
      if (*refuse && (*refuse)(w, h)) {
        return codec::codec_error("refused by the test");
      }
      return codec::VideoEncoder::create(w, h, bitrate, preset);
    };
    options.clock = clock.clock();
    if (adjust) {
      adjust(options);
    }
    auto started = HostLoop::start(online.client, shared, std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (started) {
      loop = std::move(*started);
    }
  }
};

// Host and viewers take turns until done() holds or the time is up.
bool drive(Host& host, std::initializer_list<TestViewer*> viewers,
           const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = PathClock::now() + limit;
  while (PathClock::now() < until) {
    EXPECT_TRUE(host.loop->pass());
    for (auto* viewer : viewers) {
      viewer->pass();
    }
    if (done()) {
      return true;
    }
  }
  return false;
}

double ms_since(PathClock::time_point start) {
  return std::chrono::duration<double, std::milli>(PathClock::now() - start).count();
}

server::ServerConfig no_stun() { return {}; }

TEST(HostLoop, ViewerSeesTheScreenAndControlsTheHost) {
  LocalControlPlane plane(no_stun());
  const CapturedFrame picture = desktop_picture(640, 360);
  const CaptureRegion region{-1280, 40, 640, 360};
  Host host(
      plane, [&](FakeScreen& s) { s.otherwise(picture).every(16ms); }, region);
  ASSERT_TRUE(host.loop);

  const auto asked = PathClock::now();
  TestViewer viewer(plane.account("viewer@example.org"), host.online.code, host.online.password);
  ASSERT_TRUE(drive(host, {&viewer}, [&] { return viewer.decoded() > 0; }));
  std::printf("connect request to first decoded picture: %.1f ms\n", ms_since(asked));

  EXPECT_EQ(host.shared->host.path_kind.load(), PathKind::Direct);
  ASSERT_TRUE(viewer.last_frame());
  EXPECT_EQ(viewer.last_frame()->width, 640u);
  EXPECT_EQ(viewer.last_frame()->height, 360u);
  EXPECT_EQ(viewer.last_frame()->codec, host.loop->encoder()->codec());
  const auto& shown = *viewer.picture();
  ASSERT_EQ(shown.width, 640u);
  ASSERT_EQ(shown.height, 360u);
  // The first key frame is coarse; the same picture sharpens frame by frame.
  const auto psnr = [&] {
    return runtime::testing::psnr_against(*viewer.picture(), picture.pixels.data(), picture.stride);
  };
  EXPECT_GT(psnr(), 20.0);
  ASSERT_TRUE(drive(host, {&viewer}, [&] { return viewer.decoded() >= 30; }));
  std::printf("PSNR first picture and after 30 frames: %.1f dB\n", psnr());
  EXPECT_GT(psnr(), 30.0);
  EXPECT_FALSE(host.shared->encoder_label.load().empty());
  EXPECT_GT(host.shared->last_frame_size.load(), 0u);

  // Input lands with the capture's region, in order.
  ASSERT_TRUE(viewer.send_input({10, 20, 0, 0}));
  ASSERT_TRUE(viewer.send_input({0, 0, 0x41, 4}));
  ASSERT_TRUE(drive(host, {&viewer}, [&] { return host.input->events().size() >= 2; }));
  const std::vector<InjectedEvent> expected{{0, 10, 20, 0, region}, {4, 0, 0, 0x41, region}};
  EXPECT_EQ(host.input->events(), expected);

  // View-only: the same datagrams reach the host and are dropped. (The receive
  // step alone, so no heartbeat puts the granted permissions back.)
  host.shared->host.view_only.store(true);
  ASSERT_TRUE(viewer.send_input({30, 40, 0, 0}));
  const auto sent = viewer.path().next_sequence();
  for (int i = 0; i < 50; ++i) {
    host.loop->receive(host.clock.clock()());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(host.input->events().size(), 2u);
  host.shared->host.view_only.store(false);

  // The session ends on the control plane: whatever the viewer held is let go.
  EXPECT_EQ(host.input->releases(), 0);
  plane.advance(12'000);  // past the viewer silence and the slack for stored times
  ASSERT_TRUE(drive(
      host, {}, [&] { return !host.loop->path().has_key(); }, 3s));
  EXPECT_GE(host.input->releases(), 1);
  EXPECT_EQ(host.shared->host.path_kind.load(), PathKind::None);
}

// A peer floods the host with maximal wheel steps, faster than passes go by: each
// receive step replays a bounded number of them, and keys typed during the flood
// still go down and come up.
TEST(HostLoop, AWheelFloodInjectsABoundedNumberPerPass) {
  LocalControlPlane plane(no_stun());
  const CapturedFrame picture = desktop_picture(320, 192);
  Host host(plane, [&](FakeScreen& s) { s.otherwise(picture).every(16ms); }, {0, 0, 320, 192});
  ASSERT_TRUE(host.loop);
  TestViewer viewer(plane.account("viewer@example.org"), host.online.code, host.online.password);
  ASSERT_TRUE(drive(host, {&viewer}, [&] { return viewer.decoded() > 0; }));

  constexpr auto kWheel = static_cast<std::uint8_t>(InputKind::Wheel);
  constexpr int kRounds = 6;
  constexpr int kPerRound = 500;
  const std::size_t bound = InputBudget{}.per_pass + 1;
  std::size_t seen = host.input->events().size();
  const auto receive_step = [&] {
    host.loop->receive(host.clock.clock()());
    const std::size_t now_seen = host.input->events().size();
    EXPECT_LE(now_seen - seen, bound);
    seen = now_seen;
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      ASSERT_TRUE(viewer.send_input({5, 5, 0x7FFF, kWheel}));
    }
    ASSERT_TRUE(viewer.send_input({0, 0, 0x41, static_cast<std::uint8_t>(InputKind::KeyDown)}));
    ASSERT_TRUE(viewer.send_input({0, 0, 0x41, static_cast<std::uint8_t>(InputKind::KeyUp)}));
    receive_step();
  }
  for (int i = 0; i < 10; ++i) {
    receive_step();  // whatever is still waiting
    std::this_thread::sleep_for(1ms);
  }
  const auto injected = host.input->events();
  std::vector<std::uint8_t> keys;
  std::size_t wheels = 0;
  for (const auto& e : injected) {
    if (e.kind == kWheel) {
      ++wheels;
    } else if (e.code == 0x41) {
      keys.push_back(e.kind);
    }
  }
  EXPECT_LT(wheels, std::size_t{kRounds} * bound);
  const std::vector<std::uint8_t> typed{4, 5, 4, 5, 4, 5, 4, 5, 4, 5, 4, 5};
  EXPECT_EQ(keys, typed);
}

TEST(HostLoop, SecondViewerReceivesFramesAtItsOwnAddress) {
  LocalControlPlane plane(no_stun());
  const CapturedFrame picture = desktop_picture(320, 192);
  Host host(plane, [&](FakeScreen& s) { s.otherwise(picture).every(16ms); }, {0, 0, 320, 192});
  ASSERT_TRUE(host.loop);
  {
    TestViewer first(plane.account("first@example.org"), host.online.code, host.online.password);
    ASSERT_TRUE(drive(host, {&first}, [&] { return first.decoded() > 0; }));
  }
  plane.advance(12'000);  // past the viewer silence and the slack for stored times
  ASSERT_TRUE(drive(
      host, {}, [&] { return !host.loop->path().has_key(); }, 3s));
  const int releases = host.input->releases();
  EXPECT_GE(releases, 1);

  TestViewer second(plane.account("second@example.org"), host.online.code, host.online.password);
  ASSERT_TRUE(drive(host, {&second}, [&] { return second.decoded() > 0; }));
  EXPECT_EQ(host.loop->path().direct_peer()->port(), second.port());
  EXPECT_EQ(host.loop->path().session_id(), second.session_id());
}

// What a viewer's own file transfer would send: the offer and the chunks from
// `from` up to `to` (bytes); the done message once `to` reaches the end.
void send_file(TestViewer& viewer, std::uint32_t id, const std::string& name, const Bytes& content,
               std::uint64_t to) {
  const auto send = [&](std::span<const std::uint8_t> payload) {
    ASSERT_TRUE(viewer.path().send(net::MessageKind::File, payload));
  };
  send(*net::build_file_offer(id, content.size(), name));
  for (std::uint64_t at = 0; at < to; at += xfer::kChunkSize) {
    const auto end = std::min<std::uint64_t>(at + xfer::kChunkSize, content.size());
    send(*net::build_file_chunk(id, at, std::span(content).subspan(at, end - at)));
  }
  if (to >= content.size()) {
    send(net::build_file_done(id, vx::crc32(content)));
  }
}

// A host with a download folder of its own and a clipboard the test can look into.
struct FileHost {
  TempDir downloads;
  TempDir sources;
  capture::testing::FakeClipboard* clipboard = nullptr;  // owned by the loop
  Host host;

  explicit FileHost(LocalControlPlane& plane)
      : host(
            plane,
            [](FakeScreen& s) {
              s.otherwise(capture::testing::solid_frame(64, 48, 1, 2, 3)).every(16ms);
            },
            {0, 0, 64, 48},
            [this](HostLoopOptions& options) {
              options.download_folder = downloads.path();
              options.facilities.open_clipboard = [this] {
                auto made = std::make_unique<capture::testing::FakeClipboard>();
                clipboard = made.get();
                return capture::DesktopResult<std::unique_ptr<capture::Clipboard>>(std::move(made));
              };
            }) {}
};

// Viewer A vanishes halfway through a file each way and half a clipboard text, and
// viewer B's connect ends its session, so the host goes from serving A straight to
// serving B. B's ids start where A's did. Nothing of A's may reach B or mix with
// B's own.
TEST(HostLoop, NextViewerGetsNothingOfThePreviousOnesTransfers) {
  server::ServerConfig config = no_stun();
  config.timings.host_silence_ms = 60'000;  // the host stays online through A's silence
  LocalControlPlane plane(config);
  FileHost files(plane);
  Host& host = files.host;
  ASSERT_TRUE(host.loop);
  ASSERT_NE(files.clipboard, nullptr);
  const auto big = files.sources.path() / "big.bin";
  std::filesystem::resize_file((std::ofstream(big), big), 256u << 20);  // sparse
  host.shared->host.file_to_send.store(big);
  const Bytes half_sent = xfer::testing::pattern_bytes(11000, 1);
  const auto clip = [](char fill) {
    return *net::build_clipboard_fragments(2, Bytes(1500, static_cast<std::uint8_t>(fill)));
  };

  {
    TestViewer first(plane.account("first@example.org"), host.online.code, host.online.password);
    ASSERT_TRUE(
        drive(host, {&first}, [&] { return host.shared->host.sending.load().has_value(); }));
    send_file(first, 1, "from first.bin", half_sent, 2200);
    ASSERT_TRUE(first.path().send(net::MessageKind::Clipboard, clip('a')[1]));
    ASSERT_TRUE(drive(host, {&first}, [&] {
      const auto in = host.shared->host.receiving.load();
      return in && in->done == 2200 && !host.loop->heartbeat_in_flight();
    }));
  }
  // With no heartbeat out, the host's next one already finds the second viewer,
  // whose connect ended the silent first session.
  plane.advance(12'000);  // past the viewer silence and the slack for stored times
  TestViewer second(plane.account("second@example.org"), host.online.code, host.online.password);
  bool served_none = false;
  ASSERT_TRUE(drive(host, {&second}, [&] {
    served_none = served_none || !host.loop->path().session_id();
    return second.decoded() > 0;
  }));
  EXPECT_FALSE(served_none);
  EXPECT_EQ(host.shared->file_status.load(), "файл: сесію завершено");
  EXPECT_FALSE(host.shared->host.sending.load());
  EXPECT_FALSE(host.shared->host.receiving.load());
  EXPECT_TRUE(listing(files.downloads.path()).empty());

  const Bytes whole = xfer::testing::pattern_bytes(2300, 2);
  send_file(second, 1, "from second.bin", whole, whole.size());
  for (const auto& fragment : clip('b')) {
    ASSERT_TRUE(second.path().send(net::MessageKind::Clipboard, fragment));
  }
  const auto saved = files.downloads.path() / "from second.bin";
  ASSERT_TRUE(drive(
      host, {&second}, [&] { return std::filesystem::exists(saved); }, 5s))
      << host.shared->file_status.load();
  EXPECT_EQ(xfer::testing::read_file(saved), whole);
  EXPECT_EQ(listing(files.downloads.path()), std::vector<std::string>{"from second.bin"});
  EXPECT_EQ(files.clipboard->writes(), std::vector<std::string>{std::string(1500, 'b')});
  EXPECT_EQ(second.received(net::MessageKind::File), 0u);
  EXPECT_FALSE(host.shared->host.sending.load());
}

// A viewer whose done message was lost stays connected; its next file, under the
// same id, must not be refused or mixed into the stale ".part".
TEST(HostLoop, IncomingTransferThatGoesQuietIsDroppedAndTheNextOneSaved) {
  LocalControlPlane plane(no_stun());
  FileHost files(plane);
  Host& host = files.host;
  ASSERT_TRUE(host.loop);
  TestViewer viewer(plane.account("viewer@example.org"), host.online.code, host.online.password);
  ASSERT_TRUE(drive(host, {&viewer}, [&] { return viewer.decoded() > 0; }));

  const Bytes stale = xfer::testing::pattern_bytes(5000, 1);
  send_file(viewer, 1, "stale.bin", stale, 1100);
  // The disk worker makes the ".part" a moment after the transfer is under way.
  ASSERT_TRUE(drive(host, {&viewer}, [&] {
    return host.shared->host.receiving.load().has_value() &&
           listing(files.downloads.path()) == std::vector<std::string>{"stale.bin.part"};
  })) << ::testing::PrintToString(listing(files.downloads.path()));

  host.clock.advance(xfer::kIncomingIdleTimeout);
  ASSERT_TRUE(drive(
      host, {&viewer}, [&] { return !host.shared->host.receiving.load(); }, 3s));
  EXPECT_EQ(host.shared->file_status.load(), "файл: час очікування вичерпано");
  EXPECT_TRUE(listing(files.downloads.path()).empty());

  const Bytes fresh = xfer::testing::pattern_bytes(2300, 2);
  send_file(viewer, 1, "fresh.bin", fresh, fresh.size());
  const auto saved = files.downloads.path() / "fresh.bin";
  ASSERT_TRUE(drive(
      host, {&viewer}, [&] { return std::filesystem::exists(saved); }, 5s))
      << host.shared->file_status.load();
  EXPECT_EQ(xfer::testing::read_file(saved), fresh);
  EXPECT_EQ(listing(files.downloads.path()), std::vector<std::string>{"fresh.bin"});
}

TEST(HostLoop, EncodeSizeIsEvenAndAtLeastSixteen) {
  struct Case {
    std::uint32_t w, h;
    EncodeSize want;
  };
  const Case cases[] = {
      {1366, 768, {1366, 768}}, {1365, 767, {1364, 766}}, {17, 600, {16, 600}},
      {3, 1, {16, 16}},         {18, 19, {18, 18}},       {0, 0, {16, 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_size(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

TEST(HostLoop, EncoderFollowsTheDesktopSizeAndThePreset) {
  LocalControlPlane plane(no_stun());
  Host host(plane,
            [](FakeScreen& s) {
              s.then(capture::testing::solid_frame(1365, 767, 10, 20, 30))
                  .then(capture::testing::solid_frame(1365, 767, 10, 20, 30))
                  .then(capture::testing::solid_frame(1365, 767, 10, 20, 30))
                  .then(capture::testing::solid_frame(1365, 767, 10, 20, 30))
                  .then(capture::testing::solid_frame(12, 40, 1, 2, 3));
            },
            {0, 0, 1365, 767});
  ASSERT_TRUE(host.loop);
  auto& calls = *host.encoders;
  ASSERT_EQ(calls.size(), 1u);  // made at start-up for the capture's region
  EXPECT_EQ(calls[0].width, 1364u);
  EXPECT_EQ(calls[0].height, 766u);
  EXPECT_EQ(calls[0].preset, 1);
  EXPECT_EQ(calls[0].bitrate, codec::target_bitrate_kbps(1, 1364, 766) * 1000);

  ASSERT_TRUE(host.loop->pass());  // the same size and preset: no new encoder
  EXPECT_EQ(calls.size(), 1u);

  host.shared->quality_preset.store(2);
  ASSERT_TRUE(host.loop->pass());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].preset, 2);
  EXPECT_EQ(calls[1].bitrate, codec::target_bitrate_kbps(2, 1364, 766) * 1000);
  EXPECT_NE(calls[1].bitrate, calls[0].bitrate);

  // Any other stored value acts as Balanced, and is not a change at every frame.
  host.shared->quality_preset.store(7);
  ASSERT_TRUE(host.loop->pass());
  ASSERT_TRUE(host.loop->pass());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].preset, 1);

  host.shared->quality_preset.store(1);
  ASSERT_TRUE(host.loop->pass());  // the narrow desktop
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].width, 16u);
  EXPECT_EQ(calls[3].height, 40u);
  EXPECT_EQ(host.loop->encoder()->width(), 16u);
}

// A size change whose encoder cannot be made leaves the old encoder for its own
// size only: the new frames are counted and not sent, creation is tried again at
// each of them, and the picture returns at the new size once an encoder is made.
TEST(HostLoop, FramesOfAnotherSizeSkipTheEncoderUntilOneIsMadeForThem) {
  struct Case {
    const char* name;
    std::uint32_t from_w, from_h, to_w, to_h;
  };
  const Case cases[] = {
      {"a larger desktop", 320, 192, 480, 272},
      {"a smaller desktop", 480, 272, 320, 192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalControlPlane plane(no_stun());
    const CapturedFrame before = desktop_picture(c.from_w, c.from_h);
    const CapturedFrame after = desktop_picture(c.to_w, c.to_h);
    auto changed = std::make_shared<std::atomic<bool>>(false);
    Host host(plane,
              [&](FakeScreen& s) {
                s.generate([&, changed](std::uint64_t, CapturedFrame& frame) {
                   frame = changed->load() ? after : before;
                 }).every(16ms);
              },
              {0, 0, c.from_w, c.from_h});
    ASSERT_TRUE(host.loop);
    TestViewer viewer(plane.account("viewer@example.org"), host.online.code, host.online.password);
    ASSERT_TRUE(drive(host, {&viewer}, [&] { return viewer.decoded() > 0; }));

    *host.refuse = [&](std::uint32_t w, std::uint32_t) { return w == c.to_w; };
    changed->store(true);
    // The image the capture may already hold was read before the change, and goes
    // out as usual.
    ASSERT_TRUE(drive(host, {&viewer}, [&] { return host.loop->last_pass().new_frame; }));
    viewer.pass();  // whatever was sent before the change
    const auto frames_before = viewer.frames();
    const auto calls_before = host.encoders->size();
    int new_frames = 0;
    ASSERT_TRUE(drive(host, {&viewer}, [&] {
      if (host.loop->last_pass().new_frame) {
        ++new_frames;
        EXPECT_FALSE(host.loop->last_pass().encoded);
      }
      return new_frames >= 5;
    }));
    EXPECT_EQ(viewer.frames(), frames_before);
    EXPECT_EQ(host.encoders->size() - calls_before, static_cast<std::size_t>(new_frames));
    EXPECT_EQ(host.loop->encoder()->width(), c.from_w);

    *host.refuse = {};
    ASSERT_TRUE(drive(host, {&viewer}, [&] {
      return viewer.last_frame() && viewer.last_frame()->width == c.to_w && viewer.decoded() > 0 &&
             viewer.picture()->width == c.to_w;
    }));
    EXPECT_EQ(host.loop->encoder()->width(), c.to_w);
    EXPECT_EQ(host.loop->encoder()->height(), c.to_h);
  }
}

TEST(HostLoop, KeyFrameRules) {
  struct Case {
    std::uint32_t counter;
    std::chrono::milliseconds since;
    std::uint8_t preset;
    bool want;
  };
  const Case cases[] = {
      {0, 0ms, 1, true},  // first frame of a statistics window
      {0, 0ms, 0, true},      {5, 2000ms, 1, false}, {5, 2001ms, 1, true},
      {5, 3000ms, 0, false},  {5, 3001ms, 0, true},  {5, 400ms, 2, false},
      {5, 401ms, 2, true},    {5, 2500ms, 7, true},  // unknown presets act as Balanced
      {59, 1999ms, 9, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyframe_due(c.counter, c.since, c.preset), c.want)
        << c.counter << " " << c.since.count() << " " << int(c.preset);
  }
}

// With the injected clock at 100 ms a frame: Balanced forces only the first frame
// of each statistics window, Motion also every 0.4 s in between.
TEST(HostLoop, KeyFramesFollowTheInjectedClock) {
  LocalControlPlane plane(no_stun());
  const CapturedFrame picture = desktop_picture(320, 192);
  Host host(plane, [&](FakeScreen& s) { s.otherwise(picture); }, {0, 0, 320, 192});
  ASSERT_TRUE(host.loop);
  TestViewer viewer(plane.account("viewer@example.org"), host.online.code, host.online.password);
  ASSERT_TRUE(drive(host, {&viewer}, [&] { return viewer.decoded() > 0; }));

  const auto key_frames = [&](std::uint32_t preset) {
    host.shared->quality_preset.store(preset);
    std::vector<int> keys;
    for (int frame = 0; frame < 40; ++frame) {
      host.clock.advance(100ms);
      EXPECT_TRUE(host.loop->pass());
      if (host.loop->last_pass().keyframe) {
        keys.push_back(frame);
      }
    }
    return keys;
  };
  const std::vector<int> balanced = key_frames(1);
  const std::vector<int> motion = key_frames(2);
  // Balanced: one per second (each 10 frames), never more often.
  ASSERT_GE(balanced.size(), 3u);
  ASSERT_LE(balanced.size(), 5u);
  for (std::size_t i = 1; i < balanced.size(); ++i) {
    EXPECT_GE(balanced[i] - balanced[i - 1], 9);
  }
  // Motion: never more than five frames (0.5 s) apart.
  ASSERT_GE(motion.size(), 8u);
  for (std::size_t i = 1; i < motion.size(); ++i) {
    EXPECT_LE(motion[i] - motion[i - 1], 5);
  }
}

TEST(HostLoop, IdleHostCountsFramesButSendsNothing) {
  LocalControlPlane plane(no_stun());
  Host host(plane,
            [](FakeScreen& s) {
              s.otherwise(capture::testing::solid_frame(64, 48, 1, 2, 3)).every(10ms);
            },
            {0, 0, 64, 48});
  ASSERT_TRUE(host.loop);

  // A stranger probes the host's port with a key of its own.
  auto stranger = net::UdpEndpoint::bind(*net::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(stranger->set_recv_timeout(1ms));
  const std::uint8_t key_bytes[32] = {7};
  const net::MediaKey key{std::span<const std::uint8_t, 32>(key_bytes)};
  const std::uint8_t p[] = {'p'};
  const auto probe = net::seal(key, net::MessageKind::Probe, 0, p);
  const auto host_port = *host.loop->path().endpoint().local_port();
  const auto host_address = *net::SocketAddress::parse("127.0.0.1:" + std::to_string(host_port));

  std::uint8_t buffer[2048];
  std::size_t answers = 0;
  const auto until = PathClock::now() + 700ms;
  while (PathClock::now() < until) {
    ASSERT_TRUE(stranger->send_to(*probe, host_address));
    ASSERT_TRUE(host.loop->pass());
    host.clock.advance(50ms);
    if (auto got = stranger->recv_from(buffer); got && *got) {
      ++answers;
    }
  }
  EXPECT_EQ(answers, 0u);
  EXPECT_EQ(host.loop->path().next_sequence(), 0u);
  EXPECT_GT(host.probe->frames.load(), 10u);
  EXPECT_GT(host.shared->host_fps.load(), 0u);
  EXPECT_EQ(host.shared->last_frame_size.load(), 0u);
}

TEST(HostLoop, CaptureErrorEndsHostingWithItsText) {
  LocalControlPlane plane(no_stun());
  Host host(plane, [](FakeScreen& s) {
    s.then(capture::DesktopError{capture::DesktopError::Kind::Display, "screen gone"});
  });
  ASSERT_TRUE(host.loop);
  auto passed = host.loop->pass();
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message,
            (capture::DesktopError{capture::DesktopError::Kind::Display, "screen gone"}.display()));
}

// The program's own start: one loop per program, stopped within a pass, and the
// reasons a loop cannot start reach the host error.
TEST(Hosting, StartsOnceStopsPromptlyAndReportsStartFailures) {
  LocalControlPlane plane(no_stun());
  const auto online = plane.host("host@example.org");
  auto shared = make_shared_state();
  const auto options = [](bool screen_works) {
    HostLoopOptions o;
    o.facilities = {};
    o.facilities.open_screen =
        [screen_works](
            std::uint32_t) -> capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>> {
      if (!screen_works) {
        return capture::desktop_error(capture::DesktopError::Kind::Display, "no display");
      }
      auto screen = std::make_unique<FakeScreen>();
      screen->otherwise(capture::testing::solid_frame(64, 48, 1, 2, 3)).every(16ms);
      return screen;
    };
    o.facilities.open_injector = {};
    return o;
  };
  {
    Hosting hosting;
    ASSERT_TRUE(hosting.start(online.client, shared, options(true)));
    EXPECT_FALSE(hosting.start(online.client, shared, options(true)));
    EXPECT_TRUE(shared->host_running.load());
    // Let it run a while: heartbeats and frames. The first rate comes a second after
    // start-up, and start-up includes probing the hardware encoders, which alone
    // takes seconds where they are emulated (Media Foundation under Wine).
    const auto until = PathClock::now() + 10s;
    while (shared->host_fps.load() == 0 && PathClock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(shared->host_fps.load(), 0u);
    const auto stopping = PathClock::now();
    hosting.stop();
    EXPECT_LT(ms_since(stopping), 1000.0);
    EXPECT_FALSE(shared->host_running.load());
    EXPECT_EQ(shared->host_error.load(), "");
    EXPECT_FALSE(hosting.start(online.client, shared, options(true)));  // after stop: never
  }
  Hosting failing;
  ASSERT_TRUE(failing.start(online.client, shared, options(false)));
  const auto until = PathClock::now() + 5s;
  while (shared->host_running.load() && PathClock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(shared->host_running.load());
  EXPECT_EQ(shared->host_error.load(),
            (capture::DesktopError{capture::DesktopError::Kind::Display, "no display"}.display()));
}

}  // namespace
}  // namespace vx::runtime
