#pragma once
// The host session: what makes this PC a host. One loop on one thread, from the
// start of hosting until an error or the end of the program, serving any number of
// viewer sessions one after the other.
//
// A pass is a list of named steps over objects the loop owns (path, encoder,
// screen, injector, timers): heartbeat, hello, key exchange, sound in, sound out,
// screen, receive, clipboard out, files out. The control-plane exchange of the heartbeat runs on a
// companion thread the loop owns, so no pass ever waits on HTTP; its answer is
// applied at the heartbeat step of the pass after it arrives.
//
// Each served session's key is upgraded by the exchange of key_upgrade.hpp, whose
// secret is SharedState's connection_password (the startup worker stores it before
// hosting starts).
//
// Ownership and threading: a HostLoop is made, driven and dropped on the host
// thread alone; it meets other threads only in SharedState (which it holds a
// reference to). Hosting owns that thread for the program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "vx/capture/facilities.hpp"
#include "vx/codec/video_encoder.hpp"
#include "vx/control/client.hpp"
#include "vx/core/error.hpp"
#include "vx/net/gather.hpp"
#include "vx/runtime/clipboard_sync.hpp"
#include "vx/runtime/key_upgrade.hpp"
#include "vx/runtime/peer_hello.hpp"
#include "vx/runtime/session_path.hpp"
#include "vx/runtime/shared_state.hpp"
#include "vx/runtime/sound.hpp"
#include "vx/runtime/video_sender.hpp"
#include "vx/xfer/file_transfer.hpp"

namespace vx::runtime {

class CapturePump;

class HeartbeatCompanion;
class HostScreenSteps;
class InputPacer;
class InputOrder;
class SessionEnds;
struct HeartbeatExchange;

using HostClock = std::function<PathClock::time_point()>;
// width, height (even, at least 16), bitrate in bit/s, preset 0-2.
using EncoderFactory = std::function<codec::CodecResult<codec::VideoEncoder>(
    std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t)>;

// Tells the control plane that the host ends a session, and why.
using EndSessionRequest = std::function<Result<void>(
    const ControlPlaneClient& client, std::string_view session_id, std::string_view reason)>;

inline constexpr std::chrono::milliseconds kStatisticsWindow{1000};
inline constexpr std::chrono::milliseconds kClipboardInterval{200};

struct HostLoopOptions {
  // The screen is required; without the others the host runs without input,
  // sound or clipboard.
  capture::DesktopFacilities facilities = capture::platform_facilities();
  HostClock clock = [] { return PathClock::now(); };
  net::RelayAllocator allocate_relay;  // empty: the TURN client of the program
  EncoderFactory make_encoder;         // empty: the codec library's own choice
  std::uint32_t output_index = 0;
  // Where received files land; empty: the user's download folder.
  std::filesystem::path download_folder;
  // false: the host acts as a base-protocol peer (no Hello, no key exchange), as
  // tests need to show that such a peer is still served.
  bool speak_extensions = true;
  // The extensions announced to viewers when it speaks them at all (0: a Hello
  // that announces nothing).
  std::uint32_t features = kSpokenFeatures;
  // Called, on a thread of its own, when the key check ends a session: with
  // "key_exchange_failed" the control plane counts a failed password attempt.
  // Empty: the control plane is not told.
  EndSessionRequest end_session;
  // Tests and benchmarks: a simulated network in front of the media socket.
  net::ImpairmentConfig impairment{};
};

// The size a desktop of width × height is encoded at: each side with its lowest
// bit cleared, and never below 16.
struct EncodeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const EncodeSize&, const EncodeSize&) = default;
};
EncodeSize encode_size(std::uint32_t width, std::uint32_t height);

// Whether the next encoded frame must be a key frame: the first frame of every
// statistics window, or when the preset's longest gap has passed.
bool keyframe_due(std::uint32_t frame_counter, PathClock::duration since_last_forced,
                  std::uint8_t preset);

// Frames per second of one statistics window, rounded, clamped to 0..u32 max.
std::uint32_t frames_per_second(std::uint32_t frames, PathClock::duration elapsed);

// What the last pass did, for benchmarks and tests.
struct HostPassReport {
  PathClock::duration heartbeat{};  // applying an answer and asking for the next
  PathClock::duration capture{};
  PathClock::duration encode{};   // packing and encoding
  PathClock::duration send{};     // fragmenting, sealing and sending
  PathClock::duration receive{};  // reading, opening and dispatching datagrams
  std::size_t injected = 0;       // input events replayed into the desktop
  bool new_frame = false;
  bool encoded = false;
  bool keyframe = false;
  std::size_t fragments = 0;
  std::size_t bytes = 0;
};

class HostLoop {
 public:
  // The loop's start-up: path (bind, ICE list, gathering, non-blocking), screen,
  // injector, first encoder, timers. Errors end hosting: the socket's, or the
  // capture's display text.
  static Result<std::unique_ptr<HostLoop>> start(ControlPlaneClient client,
                                                 std::shared_ptr<SharedState> shared,
                                                 HostLoopOptions options = {});
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;
  // Lets go of every injected key and button; the path releases its TURN allocation.
  ~HostLoop();

  // Passes until the stop request, a cleared running flag or an error.
  Result<void> run(std::stop_token stop);
  // One pass; an error ends hosting.
  Result<void> pass();

  // The steps of a pass, in order.
  void heartbeat(PathClock::time_point now);
  void hello(PathClock::time_point now);
  void key_exchange(PathClock::time_point now);
  void sound_in();
  void sound_out(PathClock::time_point now);
  Result<void> screen(PathClock::time_point now);
  void receive(PathClock::time_point now);
  void clipboard_out(PathClock::time_point now);
  void files_out(PathClock::time_point now);

  SessionPath& path() { return *path_; }
  const KeyUpgrade& key() const { return key_; }
  const HostPassReport& last_pass() const { return report_; }
  // Encoders made since start-up (a new size or preset makes one).
  std::uint64_t encoders_made() const { return encoders_made_; }
  const std::optional<codec::VideoEncoder>& encoder() const { return encoder_; }
  const std::optional<HostSound>& sound() const { return sound_; }
  const VideoSender& video() const { return video_; }
  // Whether a heartbeat exchange is out on the companion thread.
  bool heartbeat_in_flight() const;

 private:
  HostLoop(ControlPlaneClient client, std::shared_ptr<SharedState> shared, HostLoopOptions options);
  Result<void> start_up();
  void ensure_encoder(std::uint32_t width, std::uint32_t height);
  void encode_and_send(PathClock::time_point now);
  // Where the frame differs from the image the encoder converted last, when known.
  std::optional<codec::RowBand> changed_rows() const;
  void send_fragments(std::span<const std::uint8_t> encoded, bool key, PathClock::time_point now);
  void count_frame(PathClock::time_point now);
  void follow_rate(PathClock::time_point now);
  void dispatch(const net::OpenedDatagram& datagram);
  void inject(std::span<const std::uint8_t> payload);
  void clipboard_in(std::span<const std::uint8_t> payload);
  ClipboardGates clipboard_gates_at(PathClock::time_point now) const;
  void session_changed(const std::optional<std::string>& before);
  // The key exchange's side of the loop (host_key_step.cpp).
  bool key_message(const Delivery& delivery);
  void refuse(const KeyVerdict& verdict);
  void skip_refused(HeartbeatExchange& exchange) const;

  ControlPlaneClient client_;
  std::shared_ptr<SharedState> shared_;
  HostLoopOptions options_;

  std::unique_ptr<SessionPath> path_;
  std::unique_ptr<HeartbeatCompanion> companion_;
  PeerHello hello_;
  KeyUpgrade key_;
  std::unique_ptr<SessionEnds> ends_;
  // Sessions the key check ended, which the host serves no more (the newest few).
  std::vector<std::string> refused_;
  VideoSender video_;
  // The screen's capture, called from a thread of its own.
  std::unique_ptr<CapturePump> capture_;
  std::unique_ptr<HostScreenSteps> screen_steps_;  // the viewer's output and pointer
  std::unique_ptr<InputPacer> injector_;           // none when it could not be opened
  std::unique_ptr<InputOrder> input_order_;
  std::optional<HostSound> sound_;
  std::unique_ptr<capture::Clipboard> clipboard_;  // none when it could not be opened
  std::optional<ClipboardSync> clipboard_sync_;    // borrows clipboard_, so declared after it
  // Sends through path_, so it is declared after it and dropped before it.
  std::unique_ptr<xfer::FileTransfer> files_;
  std::optional<codec::VideoEncoder> encoder_;
  std::uint32_t encoder_preset_raw_ = 0;  // the SharedState value the encoder was made for
  std::uint64_t encoders_made_ = 0;

  capture::CapturedFrame frame_;
  bool screen_still_ = false;  // the last take brought no new image
  // The capture's serial of the image the encoder converted last (0: none known).
  std::uint64_t converted_serial_ = 0;
  std::vector<std::uint8_t> packed_;  // only for frames whose rows the encoder cannot take

  std::uint32_t frame_counter_ = 0;
  bool frame_held_ = false;  // a captured change waits for a lowered frame rate
  PathClock::time_point heartbeat_started_{};
  PathClock::time_point keyframe_forced_{};
  PathClock::time_point clipboard_checked_{};
  PathClock::time_point statistics_started_{};
  HostPassReport report_;
};

// The program's one host thread. start claims the host running flag (a second
// start while a loop runs does nothing), then runs the loop on a std::jthread
// until its stop request; stop asks it to end within one pass and joins it, and
// request_stop only asks, so that other threads can wind down meanwhile. The stop
// request also cancels the loop's control-plane requests in flight (its start-up
// ones included). After either, start does nothing, so a late caller (the startup
// worker) cannot start a loop that no one would stop. Any thread may call start,
// request_stop and stop.
class Hosting {
 public:
  Hosting() = default;
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;
  ~Hosting() { stop(); }

  // true when this call started the loop's thread.
  bool start(ControlPlaneClient client, std::shared_ptr<SharedState> shared,
             HostLoopOptions options = {});
  void request_stop();
  void stop();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace vx::runtime
