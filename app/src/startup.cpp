#include "vx/app/startup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vx/control/json_fields.hpp"

namespace vx::app {
namespace {

// The health wait's pause, cut short once the switch is thrown (the window has
// closed), so the worker gives up at once.
Sleeper cancellable_sleep(RequestCancel cancel) {
  return [cancel = std::move(cancel)](std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!cancel.cancelled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
}

}  // namespace

void run_startup(const StartupInput& input, const std::shared_ptr<runtime::SharedState>& shared,
                 const ProfileEnv& env, const StartHosting& start_hosting, const Sleeper& sleep) {
  ControlPlaneClient client{input.server, "", "", input.cancel};
  const Sleeper pause = sleep ? sleep : cancellable_sleep(input.cancel);
  if (auto up = wait_for_server(client, kStartupHealthAttempts, pause); !up) {
    shared->status_line.store(up.error().message);
    return;
  }
  if (auto account = log_in_or_register(client, input.email, input.password); !account) {
    shared->status_line.store(account.error().message);
    return;
  }
  shared->bearer_token.store(client.token);
  auto device = register_device(client, input.device_id, input.device_name);
  if (!device) {
    shared->status_line.store(device.error().message);
    return;
  }
  save_device_file(env, DeviceFile{input.device_id, client.device_token});
  const std::string ready = "ready|" + json_string_or_empty(*device, "device_code") + "|" +
                            json_string_or_empty(*device, "connect_password");
  // Automated two-program runs cannot read the code and password off the window;
  // off unless this variable is set, since it puts the password on stderr.
  if (const char* print = std::getenv("VELANTRIX_TEST_PRINT_READY"); print && *print == '1') {
    fmt::print(stderr, "{}\n", ready);
    // A Windows C runtime buffers standard error that goes to a file or pipe.
    std::fflush(stderr);
  }
  shared->status_line.store(ready);
  // The host's secret in the exchange that upgrades each session's key.
  shared->connection_password.store(json_string_or_empty(*device, "connect_password"));
  (void)request(client, "POST", "/api/v1/host/heartbeat", std::nullopt, DeviceToken::send);
  if (start_hosting) {
    start_hosting(std::move(client), shared);
  }
}

void start_startup_worker(RequestThreads& owner, StartupInput input,
                          std::shared_ptr<runtime::SharedState> shared, ProfileEnv env,
                          StartHosting start_hosting, Sleeper sleep) {
  owner.start([input = std::move(input), shared = std::move(shared), env = std::move(env),
               start_hosting = std::move(start_hosting), sleep = std::move(sleep)] {
    run_startup(input, shared, env, start_hosting, sleep);
  });
}

}  // namespace vx::app
