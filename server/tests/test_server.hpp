#pragma once
// A control plane started in-process on a free loopback port, on a fresh SQLite
// file or a fresh PostgreSQL schema, with a clock the test moves by hand.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vx/server/config.hpp"
#include "vx/server/control_server.hpp"

namespace vx::server::testing {

enum class Engine { sqlite, postgres };

struct Reply {
  int status = 0;
  nlohmann::json body;
};

struct Account {
  std::string email;
  std::string token;
  std::string user_id;
};

struct Device {
  std::string id;
  std::string token;
  std::string code;
  std::string password;
};

class TestServer {
 public:
  // Empty when the engine is not available (the test should skip).
  static std::unique_ptr<TestServer> start(Engine engine, ServerConfig config = {});
  ~TestServer();

  int port() const { return server_->port(); }
  ControlServer& server() { return *server_; }
  const std::string& db_url() const { return db_url_; }
  const std::string& dir() const { return dir_; }
  void advance(std::int64_t ms) { now_ += ms; }
  std::int64_t now() const { return now_; }

  // One request on a fresh connection, as the desktop program makes them.
  Reply call(const std::string& method, const std::string& path,
             const std::optional<nlohmann::json>& body = std::nullopt,
             const std::string& bearer = "", const std::string& device_token = "");

  Account account(const std::string& email);
  Device device(const Account& owner);  // registered and online
  Reply heartbeat(const Device& d) {
    return call("POST", "/api/v1/host/heartbeat", {}, "", d.token);
  }
  Reply connect(const Account& viewer, const std::string& code, const std::string& password) {
    return call("POST", "/api/v1/sessions/connect",
                nlohmann::json{{"device_code", code}, {"password", password}}, viewer.token);
  }

 private:
  TestServer() = default;
  std::unique_ptr<ControlServer> server_;
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  std::string dir_;
  std::string db_url_;
  std::string pg_admin_url_;
  std::string pg_schema_;
};

// A raw HTTP/1.1 exchange from a chosen loopback source address, for what a
// library client will not send (no Content-Length) and for per-address limits.
Reply raw_request(const std::string& source_ip, int port, const std::string& request_text);

std::string postgres_url();  // VX_TEST_POSTGRES or empty

}  // namespace vx::server::testing
