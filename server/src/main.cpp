// velantrix-control: the control plane the desktop program talks to.
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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
  // Every open connection is a descriptor; the usual soft limit of 1024 would
  // cap the server far below what it is meant to hold.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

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
  auto served = (*server)->run();
  if (!served) {
    fmt::print(stderr, "velantrix-control: {}\n", served.error().message);
    ::kill(::getpid(), SIGTERM);  // lets the watcher finish
    watcher.join();
    return 1;
  }
  // run() returns only after stop(), which the watcher made once a signal came.
  watcher.join();
  server->reset();  // closes the database before the exit status is reported
  return 0;
}
