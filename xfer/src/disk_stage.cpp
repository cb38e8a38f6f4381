/*
 * Runs disk work either at once on the caller's thread or on one worker thread, and hands each
 * job's completion back to the caller. A job is a work function and a then callback. The threaded
 * stage runs work in the order it was submitted, one job at a time, and queues each then for poll,
 * which runs it on the caller's thread. Submit refuses once kDiskQueue jobs are pending, counted
 * from submit until their then has run. Drain waits for the worker to go idle but does not run the
 * then callbacks.
 */
#include "vx/xfer/disk_stage.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace vx::xfer {
namespace {

class InlineStage final : public DiskStage {
 public:
  // Never refuses, and then has already run when submit returns.
  bool submit(std::function<void()> work, std::function<void()> then) override {
    work();
    then();
    return true;
  }
  void poll() override {}
  std::size_t pending() const override { return 0; }
};

class ThreadedStage final : public DiskStage {
 public:
  ThreadedStage() : worker_([this](std::stop_token stop) { run(stop); }) {}
  ThreadedStage(const ThreadedStage&) = delete;
  ThreadedStage& operator=(const ThreadedStage&) = delete;
  ~ThreadedStage() override {
    worker_.request_stop();
    wake_.notify_all();
    worker_.join();
  }

  bool submit(std::function<void()> work, std::function<void()> then) override {
    // pending_ is changed only on the caller's thread, in submit and poll, so it is not under the
    // lock.
    if (pending_ >= kDiskQueue) {
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back({std::move(work), std::move(then)});
    }
    ++pending_;
    wake_.notify_one();
    return true;
  }

  void poll() override {
    std::deque<std::function<void()>> finished;
    {
      std::lock_guard lock(mutex_);
      // Swapping under the lock and running the callbacks outside it lets a then submit new work
      // without deadlocking.
      finished.swap(finished_);
    }
    for (auto& then : finished) {
      --pending_;
      then();
    }
  }

  std::size_t pending() const override { return pending_; }

  void drain() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return waiting_.empty() && !running_; });
  }

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> then;
  };

  void run(std::stop_token stop) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        // Returns on a queued job or a stop request; a stop returns at once, and jobs still
        // waiting are never run.
        wake_.wait(lock, stop, [this] { return !waiting_.empty(); });
        if (stop.stop_requested()) {
          return;
        }
        job = std::move(waiting_.front());
        waiting_.pop_front();
        running_ = true;
      }
      // The disk is touched with the lock released: the loop only ever waits for
      // the queue itself.
      job.work();
      // The work's captures are released before the job counts as done, so a drain that returns
      // finds them already gone.
      job.work = {};
      std::lock_guard lock(mutex_);
      finished_.push_back(std::move(job.then));
      running_ = false;
      idle_.notify_all();
    }
  }

  std::size_t pending_ = 0;  // the loop's own count
  std::mutex mutex_;         // guards waiting_, finished_ and running_
  // condition_variable_any because this wait also takes the stop token.
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  bool running_ = false;
  std::deque<Job> waiting_;
  std::deque<std::function<void()>> finished_;
  std::jthread worker_;  // last: started once everything it uses exists
};

}  // namespace

std::unique_ptr<DiskStage> make_inline_disk_stage() { return std::make_unique<InlineStage>(); }

std::unique_ptr<DiskStage> make_threaded_disk_stage() { return std::make_unique<ThreadedStage>(); }

}  // namespace vx::xfer
