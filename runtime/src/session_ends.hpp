#pragma once
// The host loop's requests that end a session on the control plane, each on a
// short-lived thread of its own so that no pass waits on HTTP.
//
// Ownership and threading: owned and called by the host thread only. A request's
// thread works on its own copies (client, session id, reason, the request
// function). When the owner goes, it waits a grace period for requests still in
// flight and then leaves them to finish alone, so a silent control plane cannot
// hold up the end of hosting.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vx/control/client.hpp"
#include "vx/runtime/host_loop.hpp"

namespace vx::runtime {

class SessionEnds {
 public:
  SessionEnds(ControlPlaneClient client, EndSessionRequest request,
              std::chrono::milliseconds grace = std::chrono::milliseconds(1500));
  SessionEnds(const SessionEnds&) = delete;
  SessionEnds& operator=(const SessionEnds&) = delete;
  ~SessionEnds();

  // Starts one request; without a request function nothing is sent.
  void send(std::string session_id, std::string_view reason);
  // Requests started and not yet finished.
  std::size_t in_flight() const;

 private:
  struct Pending {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reap();

  ControlPlaneClient client_;
  EndSessionRequest request_;
  std::chrono::milliseconds grace_;
  std::vector<Pending> pending_;
};

}  // namespace vx::runtime
