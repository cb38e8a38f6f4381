#pragma once
// The host loop's companion thread for heartbeats: the loop asks for one exchange
// at a time and picks the answer up at a later pass, so the media pace never
// includes a control-plane round trip.
//
// Ownership and threading: owned and called by the host thread only. The thread
// works on its own copies of the client and the candidates and meets the loop in
// a mailbox they share; it holds nothing of the loop's. Its requests carry a
// switch of their own, a child of the client's: when the companion goes it
// cancels an exchange still in flight and joins the thread, so a silent control
// plane cannot hold up the end of the program.
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "vx/control/client.hpp"
#include "vx/runtime/session_signals.hpp"

namespace vx::runtime {

class HeartbeatCompanion {
 public:
  HeartbeatCompanion(ControlPlaneClient client, std::vector<Candidate> local_candidates);
  HeartbeatCompanion(const HeartbeatCompanion&) = delete;
  HeartbeatCompanion& operator=(const HeartbeatCompanion&) = delete;
  ~HeartbeatCompanion();

  // An exchange was asked for and its answer not yet taken.
  bool in_flight() const;
  // Asks for one exchange; ignored while one is in flight.
  void request();
  // The finished exchange, once; nullopt while none has arrived.
  std::optional<HeartbeatExchange> take();

 private:
  struct Mailbox;
  static void serve(const std::shared_ptr<Mailbox>& box, const ControlPlaneClient& client,
                    const std::vector<Candidate>& local);

  std::shared_ptr<Mailbox> mailbox_;
  RequestCancel cancel_;
  std::thread thread_;
};

}  // namespace vx::runtime
