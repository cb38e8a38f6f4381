#pragma once
// The control plane a test talks to, plus helpers that bring a host online and log
// a viewer in through the client library.
//
// On Linux it is the real server, run in this process on a free loopback port with
// a fresh SQLite database and a clock the test moves by hand. The server does not
// build for Windows, so there it is the velantrix-control that the Windows test
// stage starts natively ($VX_TEST_CONTROL): one server for every test, whose clock
// is the real one. Each plane then gives the accounts it is asked for names of its
// own, so that tests running side by side never share an account.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "vx/control/account.hpp"
#include "vx/control/client.hpp"
#include "vx/control/signalling.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"
#include "vx/core/uuid.hpp"

#ifdef _WIN32
namespace vx::server {
// The native server takes its settings from its command line. The cases that change
// them also move the clock, and skip at that point.
struct ServerConfig {
  struct {
    std::int64_t pending_ms = 120'000;
    std::int64_t host_silence_ms = 5'000;
  } timings;
};
}  // namespace vx::server
#else
#include "vx/server/control_server.hpp"
#endif

namespace vx::testing {

// Ends the calling test as skipped from inside a helper or a constructor, where
// GTEST_SKIP alone would only leave the helper: gtest takes an AssertionException
// as a result it has already recorded.
[[noreturn]] inline void end_test_skipped(const std::string& reason) {
  [&] { GTEST_SKIP() << reason; }();
  throw ::testing::AssertionException(::testing::TestPartResult(
      ::testing::TestPartResult::kSkip, __FILE__, __LINE__, reason.c_str()));
}

struct OnlineHost {
  ControlPlaneClient client;  // bearer and device token, as the host loop holds them
  std::string code;
  std::string password;
};

// What a host's accept grants (the host panel itself always offers all three).
struct Grants {
  bool control = true;
  bool clipboard = true;
  bool files = true;
};

// The host's accept as a device-token request, for tests that choose the grants.
inline Result<void> accept_with(const OnlineHost& host, const std::string& session_id,
                                Grants grants) {
  const ControlPlaneClient device{host.client.base, "", host.client.device_token};
  const nlohmann::json body{{"remember", false},
                            {"allow_control", grants.control},
                            {"allow_clipboard", grants.clipboard},
                            {"allow_files", grants.files}};
  auto answer = request(device, "POST", "/api/v1/sessions/" + session_id + "/accept", body,
                        DeviceToken::send);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return {};
}

class LocalControlPlane {
 public:
#ifdef _WIN32
  explicit LocalControlPlane(const server::ServerConfig& = {}) {
    const char* base = std::getenv("VX_TEST_CONTROL");
    if (base == nullptr || *base == '\0') {
      end_test_skipped("VX_TEST_CONTROL not set (the Windows test stage starts velantrix-control)");
    }
    base_ = base;
    std::array<std::uint8_t, 6> suffix{};
    random_bytes(suffix);
    tag_ = "-" + to_hex(suffix);
  }

  // A native server's clock cannot be moved: the test ends here as skipped.
  void needs_clock() const {
    end_test_skipped(
        "needs the control plane's clock moved by hand, which only the in-process "
        "server (Linux) allows");
  }
  void advance(std::int64_t) const { needs_clock(); }
#else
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

  void needs_clock() const {}
  void advance(std::int64_t ms) { now_ += ms; }
#endif
  LocalControlPlane(const LocalControlPlane&) = delete;
  LocalControlPlane& operator=(const LocalControlPlane&) = delete;

  const std::string& base() const { return base_; }

  ControlPlaneClient account(const std::string& email) {
    ControlPlaneClient client{base_, "", ""};
    const std::string own = own_email(email);
    auto answer = log_in_or_register(client, own, "secret-" + own);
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
  std::string own_email(const std::string& email) const {
    const auto at = email.find('@');
    return at == std::string::npos ? email + tag_ : email.substr(0, at) + tag_ + email.substr(at);
  }

#ifndef _WIN32
  std::filesystem::path dir_;
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  std::unique_ptr<server::ControlServer> server_;
#endif
  std::string base_;
  std::string tag_;  // empty with a server of the test's own
};

}  // namespace vx::testing
