#include "vx/app/request_threads.hpp"

#include <condition_variable>

namespace vx::app {

RequestThreads::~RequestThreads() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(entries_mutex_);
    entries.swap(entries_);
  }
  {
    std::unique_lock lock(tally_->mutex);
    tally_->changed.wait_for(lock, grace_, [&] { return tally_->running == 0; });
  }
  for (auto& entry : entries) {
    bool done = false;
    {
      std::lock_guard lock(tally_->mutex);
      done = *entry.done;
    }
    if (done) {
      entry.thread.join();
    } else {
      entry.thread.detach();
    }
  }
}

void RequestThreads::start(std::function<void()> work) {
  reap_finished();
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard lock(tally_->mutex);
    ++tally_->running;
  }
  std::thread thread([tally = tally_, done, work = std::move(work)] {
    work();
    std::lock_guard lock(tally->mutex);
    *done = true;
    --tally->running;
    tally->changed.notify_all();
  });
  std::lock_guard lock(entries_mutex_);
  entries_.push_back(Entry{std::move(thread), std::move(done)});
}

std::size_t RequestThreads::running() const {
  std::lock_guard lock(tally_->mutex);
  return tally_->running;
}

void RequestThreads::reap_finished() {
  std::list<Entry> finished;
  {
    std::lock_guard entries_lock(entries_mutex_);
    std::lock_guard lock(tally_->mutex);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (*it->done) {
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
