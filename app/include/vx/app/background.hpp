#pragma once
// Every thread of the program besides the interface's: the startup worker and the
// host panel's requests, the viewer session, the host loop; and the order in which
// they end when the window closes. The clients of all their requests carry
// cancel(), the program's switch.
//
// Threading: made, used and closed on the interface thread, except that the
// startup worker starts hosting from its own thread.
#include <chrono>
#include <memory>

#include "vx/app/request_threads.hpp"
#include "vx/control/client.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/shared_state.hpp"
#include "vx/runtime/viewer_sessions.hpp"

namespace vx::app {

// How long a viewer session ended by closing may take to tell the control plane
// before its request is cut off.
inline constexpr std::chrono::milliseconds kLastWordGrace{300};

class Background {
 public:
  // viewer_runner: what a viewer session runs (empty: the real session).
  explicit Background(std::shared_ptr<runtime::SharedState> shared, RequestCancel cancel = {},
                      runtime::ViewerSessions::Runner viewer_runner = {});
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { close(); }

  const RequestCancel& cancel() const { return cancel_; }
  RequestThreads& requests() { return requests_; }
  runtime::ViewerSessions& viewers() { return viewers_; }
  runtime::Hosting& hosting() { return hosting_; }

  // Returns once every thread has been joined: the viewer session is asked to end
  // (telling the control plane on its way out) and the host loop to stop; the
  // viewer gets up to kLastWordGrace for that; then every request still in flight
  // is cancelled and every thread joined. A second call does nothing.
  void close();

 private:
  RequestCancel cancel_;
  runtime::Hosting hosting_;
  runtime::ViewerSessions viewers_;
  RequestThreads requests_;
  bool closed_ = false;
};

}  // namespace vx::app
