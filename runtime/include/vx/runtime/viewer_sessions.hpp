#pragma once
// The owner of the program's viewer session thread, one session at a time. A new
// session starts only once the previous thread has finished its last acts (the
// end request to the control plane included), so two viewer loops never share
// the picture and the input queue, an old thread never clears the running flag of
// a newer session, and the control plane has let go of the old session before the
// new one asks for the host.
//
// Threading: one thread (the interface's) calls every member.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "vx/runtime/shared_state.hpp"
#include "vx/runtime/viewer_loop.hpp"

namespace vx::runtime {

class ViewerSessions {
 public:
  // What a session thread runs, from start-up to the thread end of its claim.
  using Runner = std::function<void(ViewerRequest, std::shared_ptr<SharedState>, std::stop_token,
                                    ViewerClaim)>;
  // Runs before the runner on the session thread (the connect's login) and may
  // change the request.
  using Prepare = std::function<void(ViewerRequest&)>;

  // An empty runner runs run_viewer_session with the platform's facilities.
  explicit ViewerSessions(std::shared_ptr<SharedState> shared, Runner runner = {});
  ViewerSessions(const ViewerSessions&) = delete;
  ViewerSessions& operator=(const ViewerSessions&) = delete;
  ~ViewerSessions();

  // Claims the viewer role, empties the input queue and runs prepare and the
  // runner on a new thread. false, and nothing started, while the previous
  // session's thread has not finished.
  bool start(ViewerRequest request, Prepare prepare = {});
  // Asks the running session to end: its requests in flight are cancelled, it
  // tells the control plane and its thread finishes. Does nothing while idle.
  void stop();
  // No session thread is alive: a new session may start.
  bool idle() const;
  // Waits up to `limit` for the session thread to finish; true once idle.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // Stops the session and waits for its thread, as the destructor does.
  void join();

 private:
  struct Finish {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool done = true;
  };

  std::shared_ptr<SharedState> shared_;
  Runner runner_;
  std::shared_ptr<Finish> finish_ = std::make_shared<Finish>();
  std::jthread thread_;
};

}  // namespace vx::runtime
