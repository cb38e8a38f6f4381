/*
 * Runs the control server in-process on a loopback port the system picks, with its database and
 * key in a per-process temp folder, and offers helpers that log an account in and bring a host
 * device online against it. start builds the config, creates and starts the server, and removes
 * the folder if creation fails. The destructor resets the server before removing the folder, so
 * the server stops before its files go.
 */
#include "local_control_plane.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "vx/control/account.hpp"
#include "vx/control/signalling.hpp"
#include "vx/core/uuid.hpp"

namespace vx::bench {

std::unique_ptr<LocalControlPlane> LocalControlPlane::start(std::string_view area) {
  auto dir =
      std::filesystem::temp_directory_path() / fmt::format("vx-bench-{}-{}", area, ::getpid());
  std::filesystem::create_directories(dir);
  server::ServerConfig config;
  config.host = "127.0.0.1";
  // Port 0 lets the system choose a free port; the constructor reads the real one back into base_.
  config.port = 0;
  config.db = "sqlite:" + (dir / "control.db").string();
  config.key_file = (dir / "control.key").string();
  config.access_log = "off";
  config.argon2_ops = 1;
  config.argon2_mem_kib = 8;
  auto server = server::ControlServer::create(config);
  if (!server) {
    fmt::print(stderr, "{}: control plane: {}\n", area, server.error().message);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return nullptr;
  }
  (*server)->start();
  return std::unique_ptr<LocalControlPlane>(
      new LocalControlPlane(std::move(dir), std::move(*server)));
}

// base_ is built from server_->port(), so server_ must be declared and initialised before base_.
LocalControlPlane::LocalControlPlane(std::filesystem::path dir,
                                     std::unique_ptr<server::ControlServer> server)
    : dir_(std::move(dir)),
      server_(std::move(server)),
      base_(fmt::format("http://127.0.0.1:{}", server_->port())) {}

LocalControlPlane::~LocalControlPlane() {
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::optional<ControlPlaneClient> bench_account(const std::string& base, const std::string& email) {
  ControlPlaneClient client{base, "", ""};
  // Every account shares this fixed password, so a second call with the same email logs in to the
  // existing account.
  if (!log_in_or_register(client, email, "bench-password")) return std::nullopt;
  return client;
}

std::optional<OnlineHost> bring_host_online(const std::string& base, const std::string& email) {
  auto account = bench_account(base, email);
  if (!account) return std::nullopt;
  auto device = register_device(*account, Uuid::random_v4(), "bench-pc");
  // The heartbeat marks the new device as online so that viewers can reach it.
  if (!device || !send_heartbeat(*account)) return std::nullopt;
  // A missing field becomes an empty string rather than a failure.
  return OnlineHost{*account, device->value("device_code", ""),
                    device->value("connect_password", "")};
}

}  // namespace vx::bench
