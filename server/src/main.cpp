// velantrix-control: the control plane the desktop program talks to.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "vx/server/config.hpp"
#include "vx/server/control_server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (auto a : args) {
    if (a == "--help" || a == "-h") {
      fmt::print("{}", vx::server::usage_text());
      return 0;
    }
  }
  auto config = vx::server::parse_command_line(args);
  if (!config) {
    fmt::print(stderr, "velantrix-control: {}\n{}", config.error().message,
               vx::server::usage_text());
    return 2;
  }
  // Termination signals are taken by one watcher thread, so the server stops
  // cleanly (log flushed, database closed) rather than dying mid-write.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto server = vx::server::ControlServer::create(*config);
  if (!server) {
    fmt::print(stderr, "velantrix-control: {}\n", server.error().message);
    return 1;
  }
  fmt::print("velantrix-control: listening on {}:{}\n", config->host, (*server)->port());
  std::fflush(stdout);
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    (*server)->stop();
  });
  (*server)->run();
  // run() returns only after stop(); the watcher has done its work.
  watcher.join();
  return 0;
}
