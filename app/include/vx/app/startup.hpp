#pragma once
// The startup worker: brings this PC online as a host. It owns its own client
// copy and meets the interface only in the status line, the bearer token slot and
// the device file.
#include <functional>
#include <memory>
#include <string>

#include "vx/app/profile.hpp"
#include "vx/app/request_threads.hpp"
#include "vx/control/account.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::app {

struct StartupInput {
  std::string server;
  std::string email;
  std::string password;
  Uuid device_id;
  std::string device_name;
  // Carried by every request of the worker and then of hosting: thrown when the
  // program closes.
  RequestCancel cancel{};
};

// Receives the client (base, bearer token, device token) once the PC is online.
using StartHosting = std::function<void(ControlPlaneClient, std::shared_ptr<runtime::SharedState>)>;

// Runs the whole sequence on the calling thread: wait for the control plane, log
// in or register, register the device, save its token, write the ready line
// "ready|{code}|{password}", send one heartbeat and hand over to start_hosting.
// A failed step leaves its error text in the status line and ends the sequence.
// Without a sleep of its own, the health wait's pauses end early once the input's
// cancel switch is thrown.
void run_startup(const StartupInput& input, const std::shared_ptr<runtime::SharedState>& shared,
                 const ProfileEnv& env, const StartHosting& start_hosting,
                 const Sleeper& sleep = {});

// The same on a thread of `owner`, which joins it at the end of the program.
void start_startup_worker(RequestThreads& owner, StartupInput input,
                          std::shared_ptr<runtime::SharedState> shared, ProfileEnv env,
                          StartHosting start_hosting, Sleeper sleep = {});

}  // namespace vx::app
