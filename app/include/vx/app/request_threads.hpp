#pragma once
// Owner of the short-lived threads that each make one control-plane request for
// the interface (Accept, Forget) or bring the PC online (the startup worker).
// Each thread works only on copies of what it needs; the owner joins them when it
// goes, so none outlives the program's state. A request still hanging on a silent
// network after the grace period is left to finish alone: it touches nothing the
// owner frees, and the window must not wait on it to close.
//
// Threading: start and the destructor may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vx::app {

class RequestThreads {
 public:
  explicit RequestThreads(std::chrono::milliseconds grace = std::chrono::milliseconds(2000))
      : grace_(grace) {}
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  ~RequestThreads();

  // Runs work on a new thread. A thread that cannot be created throws
  // std::system_error, which stops the program as it must.
  void start(std::function<void()> work);
  // Threads started and not yet finished.
  std::size_t running() const;

 private:
  struct Tally {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
  };
  struct Entry {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under the tally's lock
  };
  void reap_finished();

  std::chrono::milliseconds grace_;
  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
  mutable std::mutex entries_mutex_;
  std::list<Entry> entries_;
};

}  // namespace vx::app
