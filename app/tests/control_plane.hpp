#pragma once
// A real velantrix-control on a free loopback port with its database in a
// temporary folder, for as long as the object lives.
#include <fcntl.h>

#include <regex>

#include "child_process.hpp"
#include "profile_fixture.hpp"

namespace vx::app::testing {

class ControlPlane {
 public:
  explicit ControlPlane(const std::filesystem::path& dir)
      : process_({VX_CONTROL_BIN, "--listen", "127.0.0.1:0", "--db",
                  "sqlite:" + (dir / "control.db").string(), "--access-log", "off", "--argon2-ops",
                  "1", "--argon2-mem-kib", "8192"},
                 {}, dir / "control.out", dir / "control.err") {
    // It names the port it chose on its first line: "...: listening on 127.0.0.1:PORT".
    const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    eventually(
        [&] {
          std::smatch match;
          const std::string out = slurp(dir / "control.out");
          if (std::regex_search(out, match, listening)) {
            base_ = "http://127.0.0.1:" + match[1].str();
          }
          return !base_.empty();
        },
        std::chrono::seconds(20));
  }

  ~ControlPlane() { resume(); }
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  bool running() const { return !base_.empty(); }
  const std::string& base() const { return base_; }

  // Stops the server's process where it stands: connections are still taken (by
  // the system) but nothing is answered, as with a control plane that hangs.
  void pause() {
    if (process_.started()) paused_ = ::kill(process_.pid(), SIGSTOP) == 0;
  }
  void resume() {
    if (paused_) ::kill(process_.pid(), SIGCONT);
    paused_ = false;
  }

 private:
  ChildProcess process_;
  std::string base_;
  bool paused_ = false;
};

}  // namespace vx::app::testing
