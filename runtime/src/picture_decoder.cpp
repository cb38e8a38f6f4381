#include "vx/runtime/picture_decoder.hpp"

#include <atomic>

#ifdef __linux__
#include <pthread.h>
#endif

namespace vx::runtime {

PictureDecoder::PictureDecoder(DecodeFunction decode, PicturePublish publish)
    : decode_(std::move(decode)),
      publish_(std::move(publish)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

PictureDecoder::~PictureDecoder() {
  thread_.request_stop();
  wake_.notify_all();
}

void PictureDecoder::push(DecodeJob job) {
  {
    std::lock_guard lock(mutex_);
    if (job.key) {
      queue_.clear();
    } else if (queue_.size() >= kMaxQueuedFrames) {
      // The decoder cannot keep up: showing these late would only add delay. The
      // refusal makes the receiver ask for a fresh start.
      for (const DecodeJob& dropped : queue_) {
        outcomes_.push_back({dropped.id, false});
      }
      queue_.clear();
      outcomes_.push_back({job.id, false});
      broken_ = true;
      return;
    }
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

std::vector<DecodeOutcome> PictureDecoder::take_outcomes() {
  std::lock_guard lock(mutex_);
  return std::exchange(outcomes_, {});
}

std::shared_ptr<codec::DecodedFrame> PictureDecoder::free_picture() {
  for (const auto& picture : pool_) {
    if (picture.use_count() == 1) {
      // The last reader's release of its reference comes before our writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      return picture;
    }
  }
  auto fresh = std::make_shared<codec::DecodedFrame>();
  if (pool_.size() < kPicturePool) {
    pool_.push_back(fresh);
  }
  return fresh;
}

void PictureDecoder::run(std::stop_token stop) {
#ifdef __linux__
  // Named so that its share of the viewer's time can be told apart (top -H, benchmarks).
  pthread_setname_np(pthread_self(), "vx-decode");
#endif
  while (true) {
    DecodeJob job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      if (job.key) {
        broken_ = false;
      }
      if (broken_) {
        outcomes_.push_back({job.id, false});
        continue;
      }
    }
    auto picture = free_picture();
    auto made = decode_(job.frame, *picture);
    const bool ok = made.has_value();
    if (ok && *made) {
      publish_(std::move(picture));
    }
    std::lock_guard lock(mutex_);
    if (!ok) {
      broken_ = true;
    }
    outcomes_.push_back({job.id, ok});
  }
}

}  // namespace vx::runtime
