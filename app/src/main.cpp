// The desktop program: opens its window, brings this PC online as a host in the
// background and draws the interface until the window is closed. Closing it stops
// the host loop (releasing its TURN allocation, encoder and capture) and waits for
// the request threads, then the program exits normally.
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "ui/connection_panel.hpp"
#include "ui/file_sending.hpp"
#include "ui/host_panel.hpp"
#include "ui/panels.hpp"
#include "ui/redraw.hpp"
#include "ui/window.hpp"
#include "vx/app/app_state.hpp"
#include "vx/app/platform.hpp"
#include "vx/app/request_threads.hpp"
#include "vx/app/startup.hpp"
#include "vx/capture/facilities.hpp"
#include "vx/runtime/host_loop.hpp"

namespace {

using namespace vx;
using namespace vx::app;

// The health wait's pause, cut short once the window has closed so the worker
// runs through its remaining attempts at once and ends.
Sleeper closable_sleep(std::shared_ptr<std::atomic<bool>> closing) {
  return [closing = std::move(closing)](std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!closing->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
}

int run_program(ui::Window& window) {
  const ProfileEnv env = ProfileEnv::current();
  const std::string name = device_name();
  AppState app = create_app_state(env, name);

  auto hosting = std::make_shared<runtime::Hosting>();
  auto closing = std::make_shared<std::atomic<bool>>(false);
  {
    RequestThreads requests;
    // Viewer sessions end within a pass once their running flag is clear; the
    // longer grace covers one caught in its start-up requests.
    RequestThreads viewer_sessions(std::chrono::milliseconds(5000));
    start_startup_worker(
        requests, StartupInput{app.server, app.email, app.password, app.device_id, name},
        app.shared, env,
        [hosting](ControlPlaneClient client, std::shared_ptr<runtime::SharedState> shared) {
          hosting->start(std::move(client), std::move(shared));
        },
        closable_sleep(closing));
    ui::FileSending files(app.shared, window.dialog_owner());
    ui::HostActions actions = ui::request_actions(requests);
    actions.send_file = [&files] { files.pick_for_viewer(); };
    actions.send_file_to_host = [&files] { files.pick_for_host(); };
    actions.connect = [&viewer_sessions, &env](AppState& state) {
      (void)ui::connect(state, env, viewer_sessions);
    };
    ui::RedrawWatch redraw;
    // Holds a texture of the window's context: dropped before the window.
    ui::RemoteView remote;

    window.run([&] {
      take_shared_updates(app, env);
      files.dropped(window.take_dropped());
      ui::draw_main_window(app, window.fonts(), window.scale(), actions, remote,
                           window.typed_keys());
      files.poll(window.scale());
      return redraw.busy(app);
    });
    closing->store(true);
    // A running viewer session ends at its next pass.
    app.shared->viewer_running.store(false);
    hosting->stop();
  }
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
