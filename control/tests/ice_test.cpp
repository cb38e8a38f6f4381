/*
 * Tests the ICE server list against a LocalControlPlane with configured servers and against a
 * scripted TestServer. A served list is taken as it is, any failure falls back to the defaults
 * that expect_default checks, and parse_ice_servers is called directly to show how null and
 * missing TURN fields are read.
 */
#include <gtest/gtest.h>

#include "local_control_plane.hpp"
#include "test_server.hpp"
#include "vx/control/ice.hpp"

namespace vx {
namespace {

using testing::Answer;
using testing::LocalControlPlane;
using testing::SeenRequest;
using testing::TestServer;

// Checks the default's shape without naming hosts: two STUN URLs on port 19302, TURN off and no
// TURN fields.
void expect_default(const IceServers& servers) {
  EXPECT_EQ(servers.stun.size(), 2u);
  for (const auto& url : servers.stun) {
    EXPECT_TRUE(url.starts_with("stun:") && url.ends_with(":19302")) << url;
  }
  EXPECT_FALSE(servers.turn_ok);
  EXPECT_FALSE(servers.turn_url || servers.turn_user || servers.turn_pass);
}

TEST(IceServerList, ComesFromTheControlPlane) {
  server::ServerConfig config;
  config.ice.stun = {"stun:127.0.0.1:3478", "stun:127.0.0.1:3479"};
  config.ice.turn_url = "turn:127.0.0.1:3478";
  config.ice.turn_user = "u";
  config.ice.turn_pass = "p";
  LocalControlPlane plane(config);

  // Anonymous callers learn the STUN servers but not the relay's credentials.
  const IceServers anonymous = fetch_ice_servers({plane.base(), "", ""});
  EXPECT_EQ(anonymous.stun, config.ice.stun);
  EXPECT_FALSE(anonymous.turn_usable());

  // A client signed in to an account gets the TURN credentials as well.
  const IceServers servers = fetch_ice_servers(plane.account("viewer@example.org"));
  EXPECT_EQ(servers.stun, config.ice.stun);
  EXPECT_TRUE(servers.turn_usable());
  EXPECT_EQ(servers.turn_url, "turn:127.0.0.1:3478");
  EXPECT_EQ(servers.turn_user, "u");
  EXPECT_EQ(servers.turn_pass, "p");
}

TEST(IceServerList, FallsBackToTheDefaultOnAnyFailure) {
  struct Case {
    const char* name;
    Answer answer;
  };
  // Each row spoils one part of the answer, and every row must give the full default, not a
  // partial list.
  const Case cases[] = {
      {"status 500", {500, R"({"stun":[],"turn_ok":false})"}},
      {"not JSON", {200, "stun"}},
      {"no turn_ok", {200, R"({"stun":["stun:127.0.0.1:1"]})"}},
      {"no stun", {200, R"({"turn_ok":false})"}},
      {"stun not an array", {200, R"({"stun":"stun:127.0.0.1:1","turn_ok":false})"}},
      {"stun entry not a string", {200, R"({"stun":["stun:127.0.0.1:1",7],"turn_ok":false})"}},
      {"turn_ok not a boolean", {200, R"({"stun":[],"turn_ok":"yes"})"}},
      {"turn_pass a number", {200, R"({"stun":[],"turn_ok":true,"turn_pass":5})"}},
      {"an array", {200, "[]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.on([&](const SeenRequest&) { return c.answer; });
    // The client holds a device token, but the ICE request never sends it.
    expect_default(fetch_ice_servers({server.base(), "T", "D"}));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/media/ice");
    EXPECT_FALSE(seen[0].has_header("X-Device-Token"));
  }

  // Nobody listening at all.
  std::string base;
  {
    // The server is gone once the block ends, so its address refuses connections.
    TestServer gone;
    base = gone.base();
  }
  expect_default(fetch_ice_servers({base, "", ""}));
}

// These rows show that turn_usable needs turn_ok and all three fields present; a null or missing
// field leaves the answer valid but the relay unusable.
TEST(IceServerList, AcceptsNullAndMissingTurnFields) {
  struct Case {
    const char* name;
    const char* body;
    bool usable;
  };
  const Case cases[] = {
      {"all present", R"({"stun":[],"turn_ok":true,"turn_url":"turn:h:1","turn_user":"u",
                          "turn_pass":"p"})",
       true},
      {"turn_url null", R"({"stun":[],"turn_ok":true,"turn_url":null,"turn_user":"u",
                            "turn_pass":"p"})",
       false},
      {"no turn_pass", R"({"stun":[],"turn_ok":true,"turn_url":"turn:h:1","turn_user":"u"})",
       false},
      {"turn not allowed", R"({"stun":[],"turn_ok":false,"turn_url":"turn:h:1","turn_user":"u",
                               "turn_pass":"p"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto servers = parse_ice_servers(nlohmann::json::parse(c.body));
    ASSERT_TRUE(servers);
    EXPECT_TRUE(servers->stun.empty());  // an empty list stays empty
    EXPECT_EQ(servers->turn_usable(), c.usable);
  }
}

}  // namespace
}  // namespace vx
