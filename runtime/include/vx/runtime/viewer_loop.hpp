#pragma once
// One viewer session: asks the control plane for the host, opens the media path,
// decodes the host's pictures into SharedState and sends the queued input back.
//
// Ownership and threading: a ViewerLoop is made and driven by one viewer session
// thread, which owns everything in it (media socket, relay, decoder, reassembly).
// The one exception is the session poll, which runs on a short-lived companion
// thread with its own client copy so that a slow control plane never holds up a
// receive burst; its answer is applied by the loop's thread, in the loop's order.
// Destroying the loop cancels a poll still in flight and waits for its thread.
// The loop meets the interface only in SharedState, which it holds a reference to.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "vx/capture/facilities.hpp"
#include "vx/control/client.hpp"
#include "vx/core/error.hpp"
#include "vx/net/impairment.hpp"
#include "vx/net/relay.hpp"
#include "vx/runtime/key_upgrade.hpp"
#include "vx/runtime/peer_hello.hpp"
#include "vx/runtime/session_path.hpp"
#include "vx/runtime/shared_state.hpp"
#include "vx/runtime/video_receiver.hpp"

namespace vx::runtime {

inline constexpr std::chrono::milliseconds kViewerStatsWindow{1000};
inline constexpr std::chrono::milliseconds kViewerReceiveTimeout{2};
// The longest a session's last word to the control plane may hold up its end.
inline constexpr std::chrono::milliseconds kEndRequestLimit{2000};

// What the user typed: the host's code and connection password, unaltered.
struct ViewerRequest {
  ControlPlaneClient client;
  std::string device_code;
  std::string password;
};

// What a test replaces: the clock of the loop's timers, how the relay is made and
// the sound output and clipboard (a missing one means no sound or no clipboard).
struct ViewerDeps {
  std::function<PathClock::time_point()> clock = [] { return PathClock::now(); };
  net::RelayAllocator allocate_relay;  // empty: the TURN client of the ICE list
  capture::DesktopFacilities facilities = capture::platform_facilities();
  // Where received files land; empty: the user's download folder.
  std::filesystem::path download_folder;
  // false: the viewer acts as a base-protocol peer (no Hello, no key exchange), as
  // tests need to show that such a peer is still served.
  bool speak_extensions = true;
  // The extensions announced to the host when it speaks them at all (0: a Hello
  // that announces nothing).
  std::uint32_t features = kSpokenFeatures;
  // Tests and benchmarks: a simulated network in front of the media socket.
  net::ImpairmentConfig impairment{};
};

class ViewerLoop {
 public:
  // The start-up, in order: connect, bind, ICE list and gathering, 2 ms receive
  // time-out, candidates published, decoder. Its error ends the session. opened,
  // when given, receives the session id as soon as the control plane names it, so
  // that a start-up failing after the connect can still end the session there.
  static Result<std::unique_ptr<ViewerLoop>> start(ViewerRequest request,
                                                   std::shared_ptr<SharedState> shared,
                                                   ViewerDeps deps = {},
                                                   std::string* opened = nullptr);
  ~ViewerLoop();
  ViewerLoop(const ViewerLoop&) = delete;
  ViewerLoop& operator=(const ViewerLoop&) = delete;

  // One pass: running flag, poll, hello, key exchange, receive burst with the side
  // work, statistics. false once the running flag is clear (an end without error);
  // an error ends it with that text ("сесію завершено", "наскрізна перевірка не вдалася").
  Result<bool> pass();
  // Passes until the session ends: also at the stop request, and once a newer
  // claim of the viewer role than `claim` has been made.
  Result<void> run(std::stop_token stop = {}, ViewerClaim claim = {});

  const std::string& session_id() const;
  SessionPath& path();
  const KeyUpgrade& key() const;
  bool poll_in_flight() const;
  // Recovery of lost video, while the host takes receiver reports.
  const VideoReceiveStats& video_stats() const;

 private:
  struct Parts;
  explicit ViewerLoop(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// The session thread's whole life, blocking the calling thread: start-up, passes
// until the session ends, then the thread's last acts. The control plane is told
// that the session is over (one request, at most kEndRequestLimit long, which the
// client's switch still cancels), then the thread end of `claim` (error text,
// running flag cleared). A stop request cancels the session's requests in flight
// and ends it without error.
void run_viewer_session(ViewerRequest request, std::shared_ptr<SharedState> shared,
                        ViewerDeps deps = {}, std::stop_token stop = {}, ViewerClaim claim = {});

// A start on a thread of its own: claims the viewer role, empties the input
// queue (events made while no session ran are never replayed) and runs the
// session on the returned thread. The caller owns it: clearing the viewer running
// flag ends the session within a pass, and dropping the thread asks it to stop
// and waits for its end, so no session outlives its owner.
[[nodiscard]] std::jthread start_viewer_session(ViewerRequest request,
                                                std::shared_ptr<SharedState> shared,
                                                ViewerDeps deps = {});

}  // namespace vx::runtime
