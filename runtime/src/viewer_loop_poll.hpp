#pragma once
// The viewer's session poll on a companion thread: one read of the session at a
// time, started by the loop and collected by it once finished. Owned by the loop's
// thread; the companion touches nothing but its own client copy and its result.
// Its requests carry a switch of their own, a child of the client's, so that
// dropping the companion cancels a read in flight instead of waiting for it.
#include <future>
#include <optional>
#include <string>

#include "vx/control/client.hpp"
#include "vx/control/signalling.hpp"
#include "vx/core/error.hpp"

namespace vx::runtime {

class SessionPollCompanion {
 public:
  SessionPollCompanion(ControlPlaneClient client, std::string session_id);
  // Cancels a read still in flight and waits for its thread, a few milliseconds.
  ~SessionPollCompanion();
  SessionPollCompanion(const SessionPollCompanion&) = delete;
  SessionPollCompanion& operator=(const SessionPollCompanion&) = delete;

  bool in_flight() const { return pending_.valid(); }
  // Starts one read; does nothing while one is in flight.
  void launch();
  // The answer of a finished read, once; nothing while none has finished.
  std::optional<Result<SessionSnapshot>> take_finished();

 private:
  ControlPlaneClient client_;
  std::string session_id_;
  std::future<Result<SessionSnapshot>> pending_;
};

}  // namespace vx::runtime
