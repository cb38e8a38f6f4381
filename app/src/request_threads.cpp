/*
 * Runs each piece of work on a thread of its own and keeps every thread until it is joined. start
 * first joins the threads whose work has finished, running counts those still at work, and join,
 * which the destructor also calls, throws the cancel switch and then waits for all that remain.
 */
#include "vx/app/request_threads.hpp"

#include <atomic>

namespace vx::app {

RequestThreads::~RequestThreads() { join(); }

void RequestThreads::join() {
  cancel_.cancel();
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    // The list is taken under the lock but joined outside it, so start and running on other
    // threads are not held up while threads finish.
    entries.swap(entries_);
  }
  for (auto& entry : entries) {
    entry.thread.join();
  }
}

void RequestThreads::start(std::function<void()> work) {
  reap_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([done, work = std::move(work)] {
    work();
    done->store(true);
  });
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(thread), std::move(done)});
}

std::size_t RequestThreads::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : entries_) {
    count += entry.done->load() ? 0 : 1;
  }
  return count;
}

void RequestThreads::reap_finished() {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->done->load()) {
        // splice moves the list node itself, so the entry keeps its thread, and the iterator saved
        // in next stays valid.
        finished.splice(finished.end(), entries_, it);
      }
      it = next;
    }
  }
  for (auto& entry : finished) {
    entry.thread.join();
  }
}

}  // namespace vx::app
