#pragma once
// The host's screen capture on a thread of its own, so that the next desktop image
// is read while the loop encodes and sends the last one instead of after it.
//
// One slot stands between the capturer and the loop. The capturer reads into its own
// buffer and, once the image is complete, swaps it into the slot; take swaps the slot
// with the loop's buffer. Each side only ever touches a buffer no one else holds, so
// no image is seen half written, and the slot holds one image, never a queue.
//
// What waits in the slot should be the screen as it is when the encoder becomes free,
// not as it was when the previous encode began: the latter would age every change by
// one encode (a key frame: 20 ms). So a capture that waits for changes is asked again
// while an image waits, and a newer image replaces the waiting one. This costs a read
// only when the screen changed, and reads no more often than kReplaceGap apart, so a
// desktop that changes all the time does not take the encoder's core. Capturing on
// demand, when the encoder asks, would be as fresh but would put the read (2-5 ms for
// a large desktop) back in front of every encode.
//
// A capture that calls every image new (a script, a screen without damage tracking)
// is read one image ahead instead: it reads the next image only once the loop took
// the waiting one, so every image is taken, in order, and a still screen is not read
// in a loop.
//
// Each take answers with the outcome of one capture call, as calling the capture
// directly would: an image, "nothing new" (after the capture's own wait), or its
// error, which ends the capturing and is given to every later take.
//
// A capture is not made to be called from two threads, so the loop never calls it
// while the pump runs: what it needs to know (where the output lies, which output is
// shown, the pointer, the outputs) the capturer reads after each call, and the rare
// changes (another output, the pointer left out) go through change_screen, which
// pauses the capturer between two calls.
//
// Ownership and threading: made, called and dropped by the host thread; it owns the
// capture, which its thread calls from the first capture call until the pump is
// dropped, except inside change_screen.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vx/capture/screen.hpp"

namespace vx::runtime {

// The screen as of the last capture call.
struct ScreenFacts {
  capture::CaptureRegion region;
  std::uint32_t shown_output = 0;
  bool whole_desktop = false;
  std::optional<capture::PointerState> pointer;
  // Asking for the outputs may ask the system, so they are read about once a second.
  std::vector<capture::DisplayOutput> outputs;
  bool waits_for_change = false;
};

class CapturePump {
 public:
  explicit CapturePump(std::unique_ptr<capture::ScreenCapture> screen);
  CapturePump(const CapturePump&) = delete;
  CapturePump& operator=(const CapturePump&) = delete;
  ~CapturePump();  // stops the capturer after its current call and joins it

  // The next outcome; true puts the newest image into `frame` (whose old buffer goes
  // to the capturer for reuse). Waits for the capture call under way, at most `limit`,
  // unless an image waits already.
  capture::DesktopResult<bool> take(capture::CapturedFrame& frame,
                                    std::chrono::milliseconds limit = std::chrono::seconds(2));
  // Where the captured output lies, as of the last capture call.
  capture::CaptureRegion region() const;
  ScreenFacts facts() const;
  // Waiting images that a newer one replaced before the loop took them.
  std::uint64_t replaced() const;

  // Runs `change` on the calling thread while the capturer waits between two calls
  // (this waits at most for the call under way). `change` may replace the capture;
  // the facts are read afresh before the capturer goes on.
  void change_screen(const std::function<void(std::unique_ptr<capture::ScreenCapture>&)>& change);

 private:
  void capture_loop(std::stop_token stop);
  // Called with the capture to itself (the capturer's thread, or a paused one).
  void read_facts(ScreenFacts& into, bool outputs_too);
  // Whether the capturer may read now; `next_read` is when a replacing read may start.
  bool may_read(std::chrono::steady_clock::time_point next_read) const;

  std::unique_ptr<capture::ScreenCapture> screen_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  capture::CapturedFrame slot_;
  bool full_ = false;
  bool capturing_ = false;         // a capture call is under way
  int paused_ = 0;                 // change_screen calls waiting for or holding the capture
  std::uint64_t empty_calls_ = 0;  // calls that ended without an image
  std::uint64_t replaced_ = 0;
  std::optional<capture::DesktopError> error_;
  ScreenFacts facts_;
  std::chrono::steady_clock::time_point outputs_read_{};
  std::jthread thread_;  // last: it starts once everything above exists
};

}  // namespace vx::runtime
