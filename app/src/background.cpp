#include "vx/app/background.hpp"

#include <utility>

namespace vx::app {

Background::Background(std::shared_ptr<runtime::SharedState> shared, RequestCancel cancel,
                       runtime::ViewerSessions::Runner viewer_runner)
    : cancel_(std::move(cancel)),
      viewers_(std::move(shared), std::move(viewer_runner)),
      requests_(cancel_) {}

void Background::close() {
  if (std::exchange(closed_, true)) {
    return;
  }
  // Everything winds down side by side; only the viewer's last word is waited for.
  viewers_.stop();
  hosting_.request_stop();
  (void)viewers_.wait_idle(kLastWordGrace);
  cancel_.cancel();
  viewers_.join();
  hosting_.stop();
  requests_.join();
}

}  // namespace vx::app
