#pragma once
// The control-plane server in this process, for the sub-commands that run whole
// sessions: SQLite in a scratch folder that goes with it and the cheapest password
// hashing, so that logging in and connecting cost nothing worth measuring.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vx/control/client.hpp"
#include "vx/server/control_server.hpp"

namespace vx::bench {

class LocalControlPlane {
 public:
  // Null, with the reason on standard error after "`area`: ", when it does not start.
  static std::unique_ptr<LocalControlPlane> start(std::string_view area);
  ~LocalControlPlane();  // the server stops before its folder goes
  LocalControlPlane(const LocalControlPlane&) = delete;
  LocalControlPlane& operator=(const LocalControlPlane&) = delete;

  int port() const { return server_->port(); }
  const std::string& base() const { return base_; }
  // Room for the run's own files as well; removed with the server.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  LocalControlPlane(std::filesystem::path dir, std::unique_ptr<server::ControlServer> server);

  std::filesystem::path dir_;
  std::unique_ptr<server::ControlServer> server_;
  std::string base_;
};

// An account logged in, registered first when it is new.
std::optional<ControlPlaneClient> bench_account(const std::string& base, const std::string& email);

struct OnlineHost {
  ControlPlaneClient account;  // bearer and device token, as the host loop holds them
  std::string code;
  std::string password;
};

// Logged in, one device registered and heartbeated, so that viewers can reach it.
std::optional<OnlineHost> bring_host_online(const std::string& base, const std::string& email);

}  // namespace vx::bench
