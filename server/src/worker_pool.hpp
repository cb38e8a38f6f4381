#pragma once
// A fixed set of threads that run queued jobs in order of arrival. The HTTP
// threads only move bytes; everything that waits (the database, password
// hashing) runs here, so a slow job never stalls other connections' I/O.
// post() may be called from any thread; the destructor runs what is queued, then
// joins.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::server {

class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full: the caller answers "busy" instead of letting
  // the backlog (and every client's wait) grow without bound.
  bool post(std::function<void()> job);

 private:
  void loop();

  const std::size_t max_queued_;
  std::mutex lock_;  // guards queue_ and stopping_
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vx::server
