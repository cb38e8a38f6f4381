#pragma once
// Owner of the short-lived threads that each make control-plane requests for the
// interface (Accept, Forget) or bring the PC online (the startup worker). Each
// thread works only on copies of what it needs, and the clients of its requests
// carry the owner's cancel switch. When the owner goes it throws that switch, so
// every request still in flight ends within milliseconds, and joins every thread:
// none outlives the program's state and none is left behind.
//
// Threading: start and the destructor may be called from any thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "vx/control/client.hpp"

namespace vx::app {

class RequestThreads {
 public:
  explicit RequestThreads(RequestCancel cancel = {}) : cancel_(std::move(cancel)) {}
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  ~RequestThreads();

  // The switch that the clients of these threads' requests must carry.
  const RequestCancel& cancel() const { return cancel_; }
  // Runs work on a new thread. A thread that cannot be created throws
  // std::system_error, which stops the program as it must.
  void start(std::function<void()> work);
  // Threads started and not yet finished.
  std::size_t running() const;
  // Throws the switch and joins every thread, as the destructor does; start may be
  // called again afterwards, with the switch thrown.
  void join();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished();

  RequestCancel cancel_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

}  // namespace vx::app
