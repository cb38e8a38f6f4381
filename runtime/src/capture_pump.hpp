#pragma once
// The host's screen capture on a thread of its own, so that the next desktop image
// is read while the loop encodes and sends the last one instead of after it.
//
// One slot stands between the capturer and the loop. The capturer reads into its own
// buffer and, once the image is complete, swaps it into the empty slot; it reads the
// next one only after the loop has taken that one, so at most one image ever waits
// and none is dropped. take swaps the slot with the loop's buffer: each side only
// ever touches a buffer no one else holds, so no image is seen half written.
//
// Each take answers with the outcome of one capture call, as calling the capture
// directly would: an image, "nothing new" (after the capture's own wait), or its
// error, which ends the capturing and is given to every later take.
//
// Ownership and threading: made, called and dropped by the host thread; the capture
// it borrows must outlive it and is called by the pump's thread only, from the
// first capture call until the pump is dropped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "vx/capture/screen.hpp"

namespace vx::runtime {

class CapturePump {
 public:
  explicit CapturePump(capture::ScreenCapture& screen);
  CapturePump(const CapturePump&) = delete;
  CapturePump& operator=(const CapturePump&) = delete;
  ~CapturePump();  // stops the capturer after its current call and joins it

  // The next outcome; true puts the newest image into `frame` (whose old buffer goes
  // to the capturer for reuse). Waits for the capture call under way, at most `limit`.
  capture::DesktopResult<bool> take(capture::CapturedFrame& frame,
                                    std::chrono::milliseconds limit = std::chrono::seconds(2));
  // Where the captured output lies, as of the last capture call.
  capture::CaptureRegion region() const;

 private:
  void capture_loop(std::stop_token stop);

  capture::ScreenCapture& screen_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  capture::CapturedFrame slot_;
  bool full_ = false;
  std::uint64_t empty_calls_ = 0;  // calls that ended without an image
  std::optional<capture::DesktopError> error_;
  capture::CaptureRegion region_;
  std::jthread thread_;  // last: it starts once everything above exists
};

}  // namespace vx::runtime
