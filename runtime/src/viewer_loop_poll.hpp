#pragma once
// The viewer's session poll on a companion thread: one read of the session at a
// time, started by the loop and collected by it once finished. Owned by the loop's
// thread; the companion touches nothing but its own client copy and its result.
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
  // Waits for a read still in flight (the control client's time-outs bound it).
  ~SessionPollCompanion() = default;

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
