// The desktop program: opens its window, brings this PC online as a host in the
// background and draws the interface until the window is closed.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "ui/panels.hpp"
#include "ui/window.hpp"
#include "vx/app/app_state.hpp"
#include "vx/app/platform.hpp"
#include "vx/app/startup.hpp"

int main() {
  using namespace vx::app;
  auto window = ui::Window::open();
  if (!window) {
    fmt::print(stderr, "Error: {}\n", window.error().message);
    return 1;
  }

  const ProfileEnv env = ProfileEnv::current();
  const std::string name = device_name();
  AppState app = create_app_state(env, name);
  // The PC registers and announces itself; the host session loop is not part of
  // this program yet, so nothing runs after the announcement.
  start_startup_worker(StartupInput{app.server, app.email, app.password, app.device_id, name},
                       app.shared, env, StartHosting{});

  // Holds a texture of the window's context: dropped before the window.
  auto remote = std::make_unique<ui::RemoteView>();
  (*window)->run([&] {
    take_shared_updates(app, env);
    ui::draw_main_window(app, (*window)->fonts(), (*window)->scale(), *remote);
  });
  remote.reset();
  window->reset();
  // Worker threads are detached and may still be inside a request: leave without
  // running static destructors underneath them.
  std::fflush(nullptr);
  std::_Exit(0);
}
