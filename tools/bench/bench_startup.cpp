// startup: how long a PC takes from application creation to the ready line
// against a running control plane, for a first start (account and device
// registered) and for a later start with the same profile (login).
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench.hpp"
#include "figures.hpp"
#include "vx/app/app_state.hpp"
#include "vx/app/startup.hpp"

namespace vx::bench {
namespace {

// The local account's e-mail comes from the device name, so every fresh profile
// needs a name of its own.
double start_once_ms(const app::ProfileEnv& env, const std::string& name) {
  const auto begin = Clock::now();
  app::AppState state = app::create_app_state(env, name);
  app::run_startup({state.server, state.email, state.password, state.device_id, name}, state.shared,
                   env, {});
  app::take_shared_updates(state, env);
  const auto end = Clock::now();
  if (state.status != app::kReadyStatus) {
    fmt::print(stderr, "startup: not ready: {}\n", state.status);
    return -1;
  }
  return ms(end - begin);
}

void report(const char* what, std::vector<double> runs) {
  const Spread s(std::move(runs));
  fmt::print("{:<14} runs {:>3}  min {:7.1f} ms  median {:7.1f} ms  max {:7.1f} ms\n", what,
             s.size(), s.min(), s.at(0.5), s.max());
}

int run(std::span<const std::string_view> args) {
  if (args.empty()) {
    fmt::print(stderr, "usage: velantrix-bench startup BASE_URL [RUNS]\n");
    return 2;
  }
  const int runs = args.size() > 1 ? std::max(1, std::stoi(std::string(args[1]))) : 10;
  char pattern[] = "/tmp/vx-bench-startup-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  std::filesystem::create_directories(root / "bin");
  {
    std::FILE* url = std::fopen((root / "bin/server.url").c_str(), "w");
    fmt::print(url, "{}\n", args[0]);
    std::fclose(url);
  }
  const app::ProfileEnv env{root / "bin", app::SecretBox(root / "data/secret.key")};
  std::vector<double> first;
  std::vector<double> again;
  for (int i = 0; i < runs; ++i) {
    ::setenv("APPDATA", (root / fmt::format("profile{}", i)).c_str(), 1);
    ::unsetenv("VELANTRIX_PROFILE");
    const std::string name = fmt::format("Bench-{}-{}", ::getpid(), i);
    const double a = start_once_ms(env, name);
    const double b = start_once_ms(env, name);
    if (a < 0 || b < 0) {
      return 1;
    }
    first.push_back(a);
    again.push_back(b);
  }
  std::filesystem::remove_all(root);
  report("first start", first);
  report("later start", again);
  return 0;
}

VX_BENCH("startup", "startup BASE_URL [RUNS]   application creation to the ready line", run);

}  // namespace
}  // namespace vx::bench
