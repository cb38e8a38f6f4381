/*
 * Runs at most one viewer session at a time on a background jthread and tracks its end through a
 * shared finish record holding a mutex, a done flag and a condition variable. start refuses while
 * a session runs; otherwise it claims viewing, drops pending input, clears done and launches the
 * runner, which sets done and notifies when it returns. stop only requests a stop; join also
 * waits, and the destructor joins.
 */
#include "vx/runtime/viewer_sessions.hpp"

#include "vx/runtime/input_queue.hpp"

namespace vx::runtime {

ViewerSessions::ViewerSessions(std::shared_ptr<SharedState> shared, Runner runner)
    : shared_(std::move(shared)), runner_(std::move(runner)) {
  // With no runner given, the default runs run_viewer_session with an empty third argument.
  if (!runner_) {
    runner_ = [](ViewerRequest request, std::shared_ptr<SharedState> state, std::stop_token stop,
                 ViewerClaim claim) {
      run_viewer_session(std::move(request), std::move(state), {}, stop, claim);
    };
  }
}

ViewerSessions::~ViewerSessions() { join(); }

void ViewerSessions::join() {
  stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool ViewerSessions::start(ViewerRequest request, Prepare prepare) {
  // Busy until the previous thread has set done, which it does only after its runner returns.
  if (!idle()) {
    return false;
  }
  if (thread_.joinable()) {
    thread_.join();  // finished: only the thread object is left
  }
  // Claimed and input drained before the thread exists, so events queued for an earlier session
  // are not handed to this one.
  const ViewerClaim claim = claim_viewing(*shared_);
  (void)take_input(*shared_);
  {
    std::lock_guard lock(finish_->mutex);
    finish_->done = false;
  }
  // A thread that cannot be created throws std::system_error, which stops the
  // program as it must.
  thread_ =
      std::jthread([request = std::move(request), prepare = std::move(prepare), runner = runner_,
                    shared = shared_, finish = finish_, claim](std::stop_token stop) mutable {
        if (prepare) {
          prepare(request);
        }
        runner(std::move(request), std::move(shared), stop, claim);
        std::lock_guard lock(finish->mutex);
        finish->done = true;
        finish->changed.notify_all();
      });
  return true;
}

void ViewerSessions::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
  }
}

bool ViewerSessions::idle() const {
  std::lock_guard lock(finish_->mutex);
  return finish_->done;
}

bool ViewerSessions::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(finish_->mutex);
  // The predicate is checked under the lock, so a finish that happened before the call returns
  // true at once instead of waiting for a notify.
  return finish_->changed.wait_for(lock, limit, [this] { return finish_->done; });
}

}  // namespace vx::runtime
