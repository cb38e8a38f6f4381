/*
 * Runs each viewer session read on a std::async thread, using copies of the client and session id.
 * take_finished checks the future without blocking and gives each answer once; after get the
 * future is no longer valid, so in_flight turns false again.
 */
#include "viewer_loop_poll.hpp"

#include <chrono>

namespace vx::runtime {

SessionPollCompanion::SessionPollCompanion(ControlPlaneClient client, std::string session_id)
    : client_(std::move(client)), session_id_(std::move(session_id)) {
  client_.cancel = client_.cancel.child();
}

SessionPollCompanion::~SessionPollCompanion() { client_.cancel.cancel(); }

void SessionPollCompanion::launch() {
  if (in_flight()) {
    return;
  }
  // Copies, so the companion never reads what the loop's thread owns.
  pending_ = std::async(std::launch::async, [client = client_, id = session_id_] {
    return read_session(client, id, SessionSide::viewer);
  });
}

std::optional<Result<SessionSnapshot>> SessionPollCompanion::take_finished() {
  // A zero-length wait only tests readiness and never blocks the loop.
  if (!in_flight() || pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return std::nullopt;
  }
  return pending_.get();
}

}  // namespace vx::runtime
