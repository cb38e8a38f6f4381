#pragma once
// The real control-plane server, run in this process on a free loopback port with
// a fresh SQLite database and a clock the test moves by hand, plus helpers that
// bring a host online and log a viewer in through the client library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vx/control/account.hpp"
#include "vx/control/client.hpp"
#include "vx/control/signalling.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"
#include "vx/core/uuid.hpp"
#include "vx/server/control_server.hpp"

namespace vx::testing {

struct OnlineHost {
  ControlPlaneClient client;  // bearer and device token, as the host loop holds them
  std::string code;
  std::string password;
};

class LocalControlPlane {
 public:
  explicit LocalControlPlane(server::ServerConfig config = {}) {
    std::array<std::uint8_t, 6> suffix{};
    random_bytes(suffix);
    dir_ = std::filesystem::temp_directory_path() / ("vx-signal-" + to_hex(suffix));
    std::filesystem::create_directories(dir_);
    config.host = "127.0.0.1";
    config.port = 0;
    config.db = "sqlite:" + (dir_ / "control.db").string();
    config.key_file = (dir_ / "control.key").string();
    config.access_log = "off";
    config.threads = 4;
    config.argon2_ops = 1;
    config.argon2_mem_kib = 8;
    auto created = server::ControlServer::create(config, [this] { return now_.load(); });
    if (!created) {
      ADD_FAILURE() << "control plane: " << created.error().message;
      return;
    }
    server_ = std::move(*created);
    server_->start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  ~LocalControlPlane() {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  LocalControlPlane(const LocalControlPlane&) = delete;
  LocalControlPlane& operator=(const LocalControlPlane&) = delete;

  const std::string& base() const { return base_; }
  void advance(std::int64_t ms) { now_ += ms; }

  ControlPlaneClient account(const std::string& email) {
    ControlPlaneClient client{base_, "", ""};
    auto answer = log_in_or_register(client, email, "secret-" + email);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return client;
  }

  // Registered and heartbeated, so viewers can reach it.
  OnlineHost host(const std::string& email) {
    OnlineHost host{account(email), "", ""};
    auto device = register_device(host.client, Uuid::random_v4(), "test-pc");
    EXPECT_TRUE(device) << (device ? "" : device.error().message);
    if (device) {
      host.code = device->value("device_code", "");
      host.password = device->value("connect_password", "");
    }
    EXPECT_TRUE(send_heartbeat(host.client));
    return host;
  }

 private:
  std::filesystem::path dir_;
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  std::unique_ptr<server::ControlServer> server_;
  std::string base_;
};

}  // namespace vx::testing
