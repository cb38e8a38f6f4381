#pragma once
// Sound servers and sinks of a test's own. Header-only.
//
// PrivateSoundServer: a server with one null sink "vsink", for tests that stop the
// server under a running device; starting takes about a second.
// ExtraSink: one more null sink on the environment's server (PULSE_SERVER), so the
// two ends of a session can each have a sink; unloaded on drop.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vx::capture::testing {

class PrivateSoundServer {
 public:
  // Empty server() when the server program is missing or does not come up.
  PrivateSoundServer() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vx-sound-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()));
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    const std::string socket = (dir_ / "native").string();
    std::vector<std::string> args = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
        "--load=module-null-sink sink_name=vsink rate=48000 channels=2"};
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                    "HOME=" + (dir_ / "home").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("HOME=") &&
          !entry.starts_with("PULSE_")) {
        env.push_back(entry);
      }
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "pulse.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int status =
        posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
      pid_ = -1;
      return;
    }
    // The socket appears once the protocol module listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(socket)) {
        server_ = "unix:" + socket;
        // The null sink is loaded after the socket's module; give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~PrivateSoundServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  const std::string& server() const { return server_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string server_;
};

class ExtraSink {
 public:
  // format is a sample format name of the server ("s16le", "float32le").
  ExtraSink(const std::string& name, const std::string& format, unsigned rate, unsigned channels)
      : name_(name) {
    const std::string load = "pactl load-module module-null-sink sink_name=" + name +
                             " format=" + format + " rate=" + std::to_string(rate) +
                             " channels=" + std::to_string(channels);
    FILE* out = ::popen(load.c_str(), "r");
    if (out == nullptr) {
      return;
    }
    char line[32] = {};
    if (std::fgets(line, sizeof line, out) != nullptr) {
      module_ = std::atoi(line);
    }
    ::pclose(out);
  }
  ~ExtraSink() {
    if (module_ >= 0) {
      const std::string unload =
          "pactl unload-module " + std::to_string(module_) + " >/dev/null 2>&1";
      [[maybe_unused]] const int status = std::system(unload.c_str());
    }
  }
  ExtraSink(const ExtraSink&) = delete;
  ExtraSink& operator=(const ExtraSink&) = delete;

  bool loaded() const { return module_ >= 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int module_ = -1;
};

}  // namespace vx::capture::testing
