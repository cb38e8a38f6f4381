#pragma once
// How desktop duplication comes back after the system takes it away. A switch to
// the secure desktop (a password prompt, the lock screen), a display mode change, a
// driver reset or a disconnected session ends the duplication; until the desktop
// is ours again, opening a new one fails. Hosting carries on without frames
// meanwhile and tries again now and then.
//
// The decisions are kept apart from DXGI so that they can be tested where no
// desktop can be duplicated.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "vx/capture/desktop_error.hpp"

namespace vx::capture {

// What one result of AcquireNextFrame (an HRESULT) asks of the capture.
enum class AcquireStep {
  frame,   // a frame is held and must be released
  none,    // nothing changed within the wait
  reopen,  // the duplication is gone for good: drop it and open another
  fail,    // anything else ends capture
};
AcquireStep acquire_step(long hr);

// Whether a re-open that failed on every adapter (their HRESULTs in adapter order)
// may succeed later. Adapters without the output do not decide; of the others the
// first does.
bool reopen_worth_retrying(std::span<const long> adapter_failures);

// A failed open: what went wrong, and whether a later attempt may succeed.
struct OpenFailure {
  DesktopError error;
  bool retry = false;
};

// Holds the open session of a capture that the system may take away, and opens
// another after a loss. The lost session is dropped before the next one is opened:
// the system refuses a second duplication of an output while the first lives.
// Attempts come at most once per `pace`, so that neither a desktop that keeps
// refusing nor one that takes each new session away at once costs more than an
// open a pace. The time is passed in.
//
// Threading: used on one thread (the host session's).
template <typename Session>
class Reopener {
 public:
  using Clock = std::chrono::steady_clock;
  using Open = std::function<std::expected<Session, OpenFailure>()>;

  Reopener(Session opened, Open open, Clock::duration pace)
      : session_(std::move(opened)), open_(std::move(open)), pace_(pace) {}

  // The open session; nullptr while there is none (no frame this time); an error
  // when an attempt to open failed in a way that retrying cannot mend.
  DesktopResult<Session*> session(Clock::time_point now) {
    if (session_) {
      return &*session_;
    }
    if (last_attempt_ && now - *last_attempt_ < pace_) {
      return nullptr;
    }
    last_attempt_ = now;
    auto opened = open_();
    if (!opened) {
      if (!opened.error().retry) {
        return std::unexpected(std::move(opened.error().error));
      }
      return nullptr;
    }
    session_.emplace(std::move(*opened));
    return &*session_;
  }

  // The session is gone: released here and now.
  void lose() { session_.reset(); }

 private:
  std::optional<Session> session_;
  Open open_;
  Clock::duration pace_;
  std::optional<Clock::time_point> last_attempt_;
};

}  // namespace vx::capture
