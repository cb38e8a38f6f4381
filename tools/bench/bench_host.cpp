// velantrix-bench host: the host loop at 1920 x 1080 with desktop-like motion from
// a scripted screen, serving a viewer socket on loopback through a control plane in
// this process; once with prompt answers, once with every control-plane answer held
// back 200 ms by a proxy, to show that no pass waits on HTTP, and once with the
// viewer flooding the host with maximal wheel events, injected through XTest when
// DISPLAY names an X server (an Xvfb, say), else counted and dropped.
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "bench.hpp"
#include "figures.hpp"
#include "local_control_plane.hpp"
#include "synthetic_screen.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/control/signalling.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"
#include "vx/net/fragment.hpp"
#include "vx/net/input.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/session_signals.hpp"

namespace vx::bench {
namespace {

using namespace std::chrono_literals;

struct Options {
  double seconds = 10;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  codec::testing::Content content = codec::testing::Content::Window;
  std::uint32_t preset = 1;
  double flood = 20000;  // wheel events per second in the flood run
};

// Input that goes nowhere, for a flood without an X server.
class NullInjector final : public capture::InputInjector {
 public:
  capture::DesktopResult<void> inject_input(std::uint8_t, std::int32_t, std::int32_t, std::uint16_t,
                                            const capture::CaptureRegion&) override {
    return {};
  }
  void release_all() override {}
};

// A TCP relay to the control plane that holds every answer back by `delay`: the
// round trip a distant control plane costs.
class DelayingProxy {
 public:
  // Binds loopback with port zero, so the kernel picks a free port, which getsockname reads back
  // into port_; the acceptor thread starts only after port_ is set.
  DelayingProxy(int upstream_port, std::chrono::milliseconds delay)
      : upstream_port_(upstream_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  // Order matters: shutting the listener down makes a blocked accept() fail so accept_loop
  // returns, and assigning an empty jthread joins the acceptor before pipes_ is touched, since
  // accept_loop appends to pipes_ with no lock; clearing pipes_ then joins each relay, which
  // notices its stop within one 100 ms poll (plus any delay sleep it is in).
  ~DelayingProxy() {
    acceptor_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_ = {};
    for (auto& t : pipes_) t.request_stop();
    pipes_.clear();
  }
  int port() const { return port_; }

 private:
  // One relay thread per accepted connection; a failed accept(), as after shutdown, ends the loop.
  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      pipes_.emplace_back([this, client](std::stop_token s) { pipe(client, s); });
    }
  }
  // Relays one client connection to the control plane on loopback; if the upstream connect fails,
  // both sockets are closed at once.
  void pipe(int client, std::stop_token stop) {
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // The delay is paid once per answer: the first upstream read after client data sleeps, later
      // reads of the same answer pass at once, and new client data re-arms it. A request whose
      // answer arrives in three reads costs one 200 ms wait, not 600.
      bool answered = false;
      char buffer[65536];
      while (!stop.stop_requested()) {
        pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
        // The 100 ms timeout lets the stop token be checked even when neither side sends; poll
        // errors are retried the same way.
        if (::poll(fds, 2, 100) <= 0) continue;
        // POLLHUP is read too, so a peer that closed yields a zero-length read and ends the relay.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
          const auto n = ::read(client, buffer, sizeof buffer);
          if (n <= 0) break;
          ::write(up, buffer, static_cast<std::size_t>(n));
          answered = false;
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
          const auto n = ::read(up, buffer, sizeof buffer);
          if (n <= 0) break;
          if (!answered) std::this_thread::sleep_for(delay_);
          answered = true;
          ::write(client, buffer, static_cast<std::size_t>(n));
        }
      }
    }
    ::close(up);
    ::close(client);
  }

  int upstream_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::jthread acceptor_;
  std::vector<std::jthread> pipes_;  // ended with the proxy
};

// The viewer on its own thread: connect, poll, receive and reassemble, decoding
// only until the first picture.
class BenchViewer {
 public:
  // flood: wheel events of the largest delta sent per second, from the first
  // whole frame on.
  BenchViewer(const ControlPlaneClient& account, const std::string& code,
              const std::string& password, double flood = 0)
      : flood_(flood) {
    // On failure path_ stays null, so ok() reports false and no thread is started.
    auto opening = runtime::open_viewer_session(account, code, password, state_);
    if (!opening) {
      fmt::print(stderr, "host: viewer connect: {}\n", opening.error().message);
      return;
    }
    auto path = runtime::prepare_path(runtime::PathRole::viewer, account, state_.viewer.path_kind);
    if (!path) return;
    path_ = std::move(*path);
    (void)path_->endpoint().set_recv_timeout(2ms);
    path_->begin_session(opening->session_id);
    if (opening->key) path_->set_key(*opening->key);
    (void)publish_candidates(account, opening->session_id, SessionSide::viewer,
                             path_->local_candidates());
    // The thread starts last, once path_ holds a session key and candidates; it captures the
    // account and session id by value.
    thread_ = std::jthread([this, account, id = opening->session_id](std::stop_token stop) {
      run(account, id, stop);
    });
  }
  bool ok() const { return path_ != nullptr; }
  std::uint64_t frames() const { return frames_.load(); }
  std::uint64_t wheels_sent() const { return wheels_sent_.load(); }
  bool decoded_one() const { return decoded_one_.load(); }
  // When the first whole frame arrived (valid once decoded_one()).
  Clock::time_point first_frame_at() const { return first_frame_at_; }

 private:
  // last_poll starts a second in the past so the first loop polls at once unless the poll interval
  // exceeds a second.
  void run(const ControlPlaneClient& account, const std::string& id, std::stop_token stop) {
    net::VideoAssembler assembler;
    auto decoder = codec::VideoDecoder::create();
    auto last_poll = Clock::now() - 1s;
    std::optional<Clock::time_point> flood_from;
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      if (now - last_poll >= runtime::kViewerPollInterval) {
        last_poll = now;
        (void)runtime::poll_viewer_session(account, id, state_, *path_, now);
      }
      // The flood begins with the first whole frame; flood_from marks that moment and elapsed time
      // is counted from it.
      if (flood_ > 0 && frames_.load() > 0) {
        if (!flood_from) flood_from = now;
        flood(std::chrono::duration<double>(now - *flood_from).count());
      }
      while (true) {
        auto got = path_->receive(now);
        if (!got.arrived) break;
        // Only kind 1 messages go to the assembler; a push that does not complete a frame gives
        // nothing to count.
        if (got.message && got.message->kind == 1) {
          auto frame = assembler.push(got.message->payload);
          if (!frame || !*frame) continue;
          // fetch_add returns the previous count, so only the first frame records its time, and it
          // does so before decoded_one_ can be set, which is why decoded_one() true means
          // first_frame_at_ is valid.
          if (frames_.fetch_add(1) == 0) first_frame_at_ = Clock::now();
          // Only up to the first picture: the host keeps the machine's cores.
          if (!decoded_one_ && decoder) {
            const auto& f = **frame;
            auto picture = decoder->decode(f.codec, f.width, f.height, f.data);
            if (picture && *picture) decoded_one_.store(true);
          }
        }
      }
    }
  }

  // Catches up with the rate: as many events as are due by `elapsed` seconds.
  void flood(double elapsed) {
    // 0x7FFF is the largest positive 16-bit delta, 32767, the figure the flood report prints.
    const net::InputEvent wheel{100, 100, 0x7FFF, static_cast<std::uint8_t>(net::InputKind::Wheel)};
    const auto bytes = net::encode_input(wheel);
    // Example: at 20000 events/s and 0.25 s elapsed, 5000 are due; with 4800 already sent, this
    // call sends 200. Send failures are not counted apart, so wheels_sent tracks attempts.
    const auto due = static_cast<std::uint64_t>(elapsed * flood_);
    for (auto sent = wheels_sent_.load(); sent < due; ++sent) {
      (void)path_->send(net::MessageKind::Input, bytes);
      // Stored after each send so wheels_sent() on the measuring thread sees progress during a
      // long burst.
      wheels_sent_.store(sent + 1);
    }
  }

  double flood_;
  runtime::SharedState state_;
  std::unique_ptr<runtime::SessionPath> path_;
  std::atomic<std::uint64_t> wheels_sent_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> decoded_one_{false};  // published after first_frame_at_
  Clock::time_point first_frame_at_{};
  // Members are destroyed in reverse order, so this jthread requests stop and joins before path_
  // and state_ are destroyed.
  std::jthread thread_;  // last: stopped before the rest goes
};

// Millisecond timings, one entry per pass that encoded a frame, split by frame type in run_once.
struct Samples {
  std::vector<double> pass, heartbeat, capture, encode, send;
};

// One entry per pass, encoded or not; injected holds event counts rather than times.
struct FloodSamples {
  std::vector<double> pass, receive, injected;
};

void print_row(const char* what, std::vector<double> v) {
  const Spread s(std::move(v));
  fmt::print("    {:<22} n {:>5}  p50 {:7.2f} ms  p99 {:7.2f} ms  max {:7.2f} ms\n", what, s.size(),
             s.at(0.5), s.at(0.99), s.max());
}

// Like print_row but for counts, printed without decimals.
void print_count(const char* what, std::vector<double> v) {
  const Spread s(std::move(v));
  fmt::print("    {:<22} n {:>5}  p50 {:7.0f}     p99 {:7.0f}     max {:7.0f}\n", what, s.size(),
             s.at(0.5), s.at(0.99), s.max());
}

// delay zero talks to the control plane directly; any other value routes through a DelayingProxy.
// The proxy is declared first, so it outlives the host loop and viewer destroyed after it.
int run_once(const Options& o, const LocalControlPlane& control, std::chrono::milliseconds delay,
             double flood = 0) {
  std::unique_ptr<DelayingProxy> proxy;
  int port = control.port();
  if (delay.count() > 0) {
    proxy = std::make_unique<DelayingProxy>(port, delay);
    port = proxy->port();
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // A fresh random tag per run keeps host and viewer account names apart across the three runs
  // against one control plane.
  std::array<std::uint8_t, 4> tag{};
  random_bytes(tag);
  auto host = bring_host_online(base, "host-" + to_hex(tag) + "@bench.velantrix");
  if (!host) {
    fmt::print(stderr, "host: cannot bring the host online\n");
    return 1;
  }

  auto shared = runtime::make_shared_state();
  shared->quality_preset.store(o.preset);
  shared->connection_password.store(host->password);
  runtime::HostLoopOptions options;
  // Cleared so the host loop has no facilities but the synthetic screen and, in a flood run, an
  // injector.
  options.facilities = {};  // the figures are the screen's alone
  options.facilities.open_screen = [&o](std::uint32_t) {
    // A desktop that changes at 60 Hz.
    return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(
        synthetic_screen(o.width, o.height, o.content, 16667us));
  };
  // Decided once and captured by value: XTest only when a flood runs and DISPLAY is set.
  const bool xtest = flood > 0 && std::getenv("DISPLAY") != nullptr;
  if (flood > 0) {
    options.facilities.open_injector =
        [xtest]() -> capture::DesktopResult<std::unique_ptr<capture::InputInjector>> {
      if (xtest) return capture::open_input_injector();
      return std::make_unique<NullInjector>();
    };
  }
  auto loop = runtime::HostLoop::start(host->account, shared, std::move(options));
  if (!loop) {
    fmt::print(stderr, "host: {}\n", loop.error().message);
    return 1;
  }
  const auto viewer_account = bench_account(base, "viewer-" + to_hex(tag) + "@bench.velantrix");
  if (!viewer_account) return 1;
  // Taken before the viewer is built, so both first-frame figures include connecting and
  // signalling.
  const auto asked = Clock::now();
  BenchViewer viewer(*viewer_account, host->code, host->password, flood);
  if (!viewer.ok()) return 1;
  // This thread drives the host loop's passes while the viewer runs on its own thread; it gives up
  // after 15 s.
  while (!viewer.decoded_one() && Clock::now() - asked < 15s) {
    if (!(*loop)->pass()) return 1;
  }
  if (!viewer.decoded_one()) {
    fmt::print(stderr, "host: the viewer decoded no picture\n");
    return 1;
  }
  const double first_picture = ms(Clock::now() - asked);
  const double first_frame = ms(viewer.first_frame_at() - asked);

  Samples frames, keys;
  FloodSamples flooded;
  std::vector<double> beats;
  std::uint64_t passes = 0;
  const std::uint64_t frames_before = viewer.frames();
  const std::uint64_t wheels_before = viewer.wheels_sent();
  // CPU of the calling thread, the one running pass(), compared against wall time for the share of
  // a core.
  const double cpu_start = thread_cpu_seconds();
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < until) {
    const auto began = Clock::now();
    if (auto ok = (*loop)->pass(); !ok) {
      fmt::print(stderr, "host: {}\n", ok.error().message);
      return 1;
    }
    const double took = ms(Clock::now() - began);
    ++passes;
    const auto& r = (*loop)->last_pass();
    beats.push_back(ms(r.heartbeat));
    flooded.pass.push_back(took);
    flooded.receive.push_back(ms(r.receive));
    flooded.injected.push_back(double(r.injected));
    // Passes that encoded nothing count only in the heartbeat and flood samples.
    if (!r.encoded) continue;
    Samples& s = r.keyframe ? keys : frames;
    s.pass.push_back(took);
    s.capture.push_back(ms(r.capture));
    s.encode.push_back(ms(r.encode));
    s.send.push_back(ms(r.send));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = thread_cpu_seconds() - cpu_start;
  // Lets frames still in flight reach the viewer before its frame count is read.
  std::this_thread::sleep_for(50ms);
  // Frames encoded, counted as passes that produced one.
  const double sent = double(frames.pass.size() + keys.pass.size());
  if (flood > 0) {
    // The printed rate is events sent over the measured wall time, not the requested rate.
    fmt::print("  wheel flood of {:.0f} events/s (delta 32767), injected {}:\n",
               double(viewer.wheels_sent() - wheels_before) / wall,
               xtest ? fmt::format("through XTest on {}", std::getenv("DISPLAY"))
                     : std::string("nowhere (no DISPLAY)"));
  } else {
    fmt::print(
        "  control-plane answers delayed {} ms: connect request to first whole frame {:.0f} ms, "
        "to first decoded picture {:.0f} ms\n",
        delay.count(), first_frame, first_picture);
  }
  fmt::print(
      "    passes {:.0f}/s, encoded frames {:.1f}/s, viewer got {:.1f}/s, host thread CPU "
      "{:.0f}% of a core\n",
      double(passes) / wall, sent / wall, double(viewer.frames() - frames_before) / wall,
      100 * cpu / wall);
  print_row("heartbeat step, all", beats);
  if (flood > 0) {
    print_row("any pass", flooded.pass);
    print_row("receive step", flooded.receive);
    print_count("events injected", flooded.injected);
  }
  fmt::print("  P-frame passes:\n");
  print_row("whole pass", frames.pass);
  print_row("capture (wait + draw)", frames.capture);
  print_row("convert + encode", frames.encode);
  print_row("fragment+seal+send", frames.send);
  fmt::print("  key-frame passes:\n");
  print_row("whole pass", keys.pass);
  print_row("capture (wait + draw)", keys.capture);
  print_row("convert + encode", keys.encode);
  print_row("fragment+seal+send", keys.send);
  return 0;
}

// Options come in flag and value pairs; an unpaired final argument is ignored and an unknown flag
// returns 2.
int bench_host(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string value(args[i + 1]);
    if (args[i] == "--seconds")
      o.seconds = std::stod(value);
    else if (args[i] == "--flood")
      o.flood = std::stod(value);
    else if (args[i] == "--preset")
      o.preset = static_cast<std::uint32_t>(std::stoul(value));
    else if (args[i] == "--content") {
      auto c = codec::testing::parse_content(value);
      if (!c) return 2;
      o.content = *c;
    } else {
      return 2;
    }
  }
  // One local control plane serves all three runs.
  const auto control = LocalControlPlane::start("host");
  if (!control) return 1;
  fmt::print("host loop {}x{} {} preset {}, {:.0f} s each\n", o.width, o.height,
             codec::testing::content_name(o.content), o.preset, o.seconds);
  // Prompt answers, then 200 ms delayed answers, then the flood; each run happens only if the one
  // before succeeded, and --flood 0 drops the last.
  int status = run_once(o, *control, 0ms);
  if (status == 0) status = run_once(o, *control, 200ms);
  if (status == 0 && o.flood > 0) status = run_once(o, *control, 0ms, o.flood);
  return status;
}

}  // namespace

VX_BENCH("host",
         "host [--seconds N] [--preset 0|1|2] [--content static|typing|window|scroll|noise] "
         "[--flood EVENTS_PER_S]   the host loop serving a loopback viewer at 1080p, then under "
         "a wheel flood (0: none; XTest on $DISPLAY when set)",
         bench_host);

}  // namespace vx::bench
