// The desktop program: opens its window, brings this PC online as a host in the
// background and draws the interface until the window is closed. Closing hides
// the window at once, ends the viewer session (telling the control plane), stops
// the host loop (releasing its TURN allocation, encoder and capture), cancels the
// requests still in flight and joins every thread; then the program exits normally.
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "ui/connection_panel.hpp"
#include "ui/file_sending.hpp"
#include "ui/host_panel.hpp"
#include "ui/panels.hpp"
#include "ui/redraw.hpp"
#include "ui/window.hpp"
#include "ui/window_mode.hpp"
#include "vx/app/app_state.hpp"
#include "vx/app/background.hpp"
#include "vx/app/platform.hpp"
#include "vx/app/startup.hpp"
#include "vx/capture/facilities.hpp"

namespace {

using namespace vx;
using namespace vx::app;

int run_program(ui::Window& window) {
  const ProfileEnv env = ProfileEnv::current();
  const std::string name = device_name();
  AppState app = create_app_state(env, name);

  Background background(app.shared, app.client.cancel);
  start_startup_worker(
      background.requests(),
      StartupInput{app.server, app.email, app.password, app.device_id, name, app.client.cancel},
      app.shared, env,
      [&hosting = background.hosting()](ControlPlaneClient client,
                                        std::shared_ptr<runtime::SharedState> shared) {
        hosting.start(std::move(client), std::move(shared));
      });
  ui::FileSending files(app.shared, window.dialog_owner());
  ui::HostActions actions = ui::request_actions(background.requests());
  actions.send_file = [&files] { files.pick_for_viewer(); };
  actions.send_file_to_host = [&files] { files.pick_for_host(); };
  actions.connect = [&background, &env](AppState& state) {
    (void)ui::connect(state, env, background.viewers());
  };
  actions.disconnect = [&background] { background.viewers().stop(); };
  actions.viewer_idle = [&background] { return background.viewers().idle(); };
  ui::RedrawWatch redraw;
  // Holds a texture of the window's context: dropped before the window.
  ui::RemoteView remote;
  app.shared->picture_wake.store(&ui::Window::wake_for_picture, std::memory_order_release);
  ui::WindowMode mode(window.handle());
  mode.restore_placement();

  window.run([&] {
    take_shared_updates(app, env);
    mode.update(app, window.typed_keys(), remote);
    files.dropped(window.take_dropped());
    ui::draw_main_window(app, window.fonts(), window.scale(), actions, remote, window.typed_keys());
    if (auto part = remote.take_picture_change()) {
      window.picture_changed(*part);
    }
    files.poll(window.scale());
    return redraw.busy(app);
  });
  mode.save_placement();
  window.hide();
  background.close();
  app.shared->picture_wake.store(nullptr, std::memory_order_release);
  return 0;
}

}  // namespace

int main() {
  vx::app::declare_dpi_awareness();
  vx::capture::init_desktop_threads();
  auto window = vx::app::ui::Window::open();
  if (!window) {
    fmt::print(stderr, "Error: {}\n", window.error().message);
    return 1;
  }
  const int status = run_program(**window);
  window->reset();
  return status;
}
