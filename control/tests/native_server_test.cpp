// The client library against a real control plane started outside this process
// ($VX_TEST_CONTROL, its base address): the Windows build's check that requests,
// JSON and the signalling round trip work over the platform's own HTTP stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vx/control/account.hpp"
#include "vx/control/signalling.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"
#include "vx/core/uuid.hpp"

namespace vx {
namespace {

std::string error_of(const auto& result) { return result ? std::string() : result.error().message; }

class NativeControlPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VX_TEST_CONTROL");
    if (base == nullptr) {
      GTEST_SKIP() << "VX_TEST_CONTROL not set (the Windows test stage starts velantrix-control)";
    }
    base_ = base;
    std::array<std::uint8_t, 6> suffix{};
    random_bytes(suffix);
    tag_ = to_hex(suffix);
  }

  ControlPlaneClient account(const std::string& name) {
    ControlPlaneClient client{base_, "", ""};
    const std::string email = name + "-" + tag_ + "@example.org";
    auto answer = log_in_or_register(client, email, "secret-" + email);
    EXPECT_TRUE(answer) << error_of(answer);
    return client;
  }

  std::string base_;
  std::string tag_;
};

TEST_F(NativeControlPlane, HostAndViewerMeetThroughCandidates) {
  ControlPlaneClient host = account("host");
  auto device = register_device(host, Uuid::random_v4(), "wine-pc");
  ASSERT_TRUE(device) << error_of(device);
  const std::string code = device->value("device_code", "");
  const std::string password = device->value("connect_password", "");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(send_heartbeat(host));

  ControlPlaneClient viewer = account("viewer");
  auto opening = connect_session(viewer, code, password);
  ASSERT_TRUE(opening) << error_of(opening);
  EXPECT_EQ(opening->state, "connected");
  ASSERT_TRUE(opening->media_key && opening->media_key->size() == 64);

  const std::vector<Candidate> viewer_side{{"host", "127.0.0.1:40001"}};
  const std::vector<Candidate> host_side{{"host", "127.0.0.1:40002"}};
  ASSERT_TRUE(publish_candidates(viewer, opening->session_id, SessionSide::viewer, viewer_side));
  ASSERT_TRUE(publish_candidates(host, opening->session_id, SessionSide::host, host_side));

  auto seen_by_viewer = read_session(viewer, opening->session_id, SessionSide::viewer);
  ASSERT_TRUE(seen_by_viewer) << error_of(seen_by_viewer);
  EXPECT_EQ(seen_by_viewer->remote_candidates, host_side);
  EXPECT_EQ(seen_by_viewer->media_key, opening->media_key);
}

TEST_F(NativeControlPlane, WrongPasswordIsRefused) {
  ControlPlaneClient host = account("host");
  auto device = register_device(host, Uuid::random_v4(), "wine-pc");
  ASSERT_TRUE(device) << error_of(device);
  ASSERT_TRUE(send_heartbeat(host));
  ControlPlaneClient viewer = account("viewer");
  auto opening = connect_session(viewer, device->value("device_code", ""), "not-the-password");
  EXPECT_TRUE(!opening || opening->state != "connected");
}

}  // namespace
}  // namespace vx
