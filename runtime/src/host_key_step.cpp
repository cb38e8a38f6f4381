// The host loop's side of the key exchange: its step in the pass, the messages it
// takes out of the receive burst, and what becomes of a session the key check ends.
#include "input_pacer.hpp"
#include "session_ends.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/session_signals.hpp"

namespace vx::runtime {
namespace {

// Enough to outlast the control plane's own end of those sessions.
constexpr std::size_t kRefusedKept = 16;

}  // namespace

void HostLoop::key_exchange(PathClock::time_point now) {
  key_.tick(*path_, hello_, now);
  if (auto verdict = key_.take_verdict()) {
    refuse(*verdict);
  }
}

bool HostLoop::key_message(const Delivery& delivery) {
  if (net::message_kind(delivery.message->kind) != net::MessageKind::KeyExchange) {
    return false;
  }
  key_.on_message(delivery, *path_, options_.clock());
  return true;
}

void HostLoop::refuse(const KeyVerdict& verdict) {
  if (refused_.size() >= kRefusedKept) {
    refused_.erase(refused_.begin());
  }
  refused_.push_back(verdict.session_id);
  // Nothing more goes to that viewer; a session that ran on the control plane's
  // key before may have left a key held down.
  path_->end_session();
  if (injector_) {
    injector_->release_all();
  }
  ends_->send(verdict.session_id, verdict.reason);
}

void HostLoop::skip_refused(HeartbeatExchange& exchange) const {
  auto& answer = exchange.answer;
  if (!answer || !answer->served ||
      std::ranges::find(refused_, answer->served->session_id) == refused_.end()) {
    return;
  }
  // Until the control plane ends it, the session is listed but not served.
  answer->served.reset();
  exchange.served.reset();
}

}  // namespace vx::runtime
