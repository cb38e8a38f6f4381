#pragma once
// Where the receiving side's disk work runs: creating a ".part", writing the
// chunks into it, syncing it, reading it back and moving it into place cost
// milliseconds each, and a session loop must not wait on them. The loop hands each piece of work
// over with what to do once it is done; that continuation runs back on the loop's thread.
//
// Ownership and threading: owned by one FileTransfer and called on its loop's
// thread only. The threaded stage owns one worker thread that runs only the work
// it is handed; dropping the stage joins it, and work still waiting is dropped
// undone (its continuation never runs).
#include <cstddef>
#include <functional>
#include <memory>

namespace vx::xfer {

// Work waiting or running at most. Each incoming transfer hands over a create,
// batches of chunk writes and a finish; writes leave kDiskBacklog places free, and
// offers are refused while kDiskBacklog finishes are waiting.
inline constexpr std::size_t kDiskQueue = 64;
inline constexpr std::size_t kDiskBacklog = 4;

class DiskStage {
 public:
  virtual ~DiskStage() = default;
  // Hands work over; `then` runs on the caller's thread inside a later poll (or,
  // for the inline stage, at once). False, and neither runs, when the queue is full.
  virtual bool submit(std::function<void()> work, std::function<void()> then) = 0;
  // Runs the continuations of finished work, in the order it was handed over.
  virtual void poll() = 0;
  // Work handed over whose continuation has not run yet.
  virtual std::size_t pending() const = 0;
  // Waits until the work handed over so far is done (its continuations do not
  // run): for an owner that goes and must leave the disk as that work would.
  virtual void drain() {}
};

// Runs the work and its continuation at once, inside submit: for tests that look
// at the disk right after a message.
std::unique_ptr<DiskStage> make_inline_disk_stage();
// A worker thread with a queue of kDiskQueue.
std::unique_ptr<DiskStage> make_threaded_disk_stage();

}  // namespace vx::xfer
