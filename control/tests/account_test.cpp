/*
 * Tests the account calls against a local TestServer that records every request and replies with a
 * scripted Answer. wait_for_server is checked through an injected sleeper for its growing pauses
 * and its stopping rule. log_in_or_register is checked over a table of cases for its fallback from
 * register to login. register_device is checked for the body it sends and for the token it keeps
 * or clears.
 */
#include <gtest/gtest.h>

#include "test_server.hpp"
#include "vx/control/account.hpp"

namespace vx {
namespace {

using std::chrono::milliseconds;
using testing::Answer;
using testing::SeenRequest;
using testing::TestServer;

TEST(WaitForServer, BacksOffAndGivesUp) {
  struct Case {
    const char* name;
    Answer health;
  };
  // Neither an empty body nor a failing status counts as an answer.
  const Case cases[] = {{"empty body", {200, ""}}, {"status 500 with JSON", {500, "{}"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    // Every request gets the same answer, whatever its path.
    server.on([&](const SeenRequest&) { return c.health; });
    std::vector<milliseconds> pauses;
    // The client is given base, bearer token and device token in that order, and the sleeper
    // records each pause instead of sleeping.
    auto result = wait_for_server({server.base(), "T", "D"}, 3,
                                  [&](milliseconds pause) { pauses.push_back(pause); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "сервер не відповідає");
    // Three tries give three pauses, because one follows each failure, the last one included.
    EXPECT_EQ(pauses,
              (std::vector<milliseconds>{milliseconds(250), milliseconds(300), milliseconds(350)}));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.path, "/api/v1/health");
      // Health checks send the bearer token but never the device token.
      EXPECT_EQ(r.header("Authorization"), "Bearer T");
      EXPECT_FALSE(r.has_header("X-Device-Token"));
    }
  }
}

TEST(WaitForServer, StopsAtTheFirstJsonAnswer) {
  TestServer server;
  int calls = 0;
  // The first two calls get 503 and the third a bare JSON number, which counts as an answer.
  server.on([&](const SeenRequest&) { return ++calls < 3 ? Answer{503, "{}"} : Answer{200, "1"}; });
  std::vector<milliseconds> pauses;
  auto result = wait_for_server({server.base(), "", ""}, 40,
                                [&](milliseconds pause) { pauses.push_back(pause); });
  ASSERT_TRUE(result) << result.error().message;
  // Only two pauses are recorded: none follows the success on the third try, even though up to 40
  // tries were allowed.
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(250), milliseconds(300)}));
  EXPECT_EQ(server.seen().size(), 3u);
}

TEST(WaitForServer, SleepsForRealByDefault) {
  TestServer server;
  server.on([](const SeenRequest&) { return Answer{200, ""}; });
  // With no sleeper given, real sleeps of 250 and 300 ms run, so this test takes a little over
  // half a second.
  auto result = wait_for_server({server.base(), "", ""}, 2);
  EXPECT_FALSE(result);
  EXPECT_EQ(server.seen().size(), 2u);
}

// One row per scenario: the two scripted answers, whether the call succeeds, the token left on the
// client, the expected error and the paths seen, in order.
struct AccountCase {
  const char* name;
  Answer register_answer;
  Answer login_answer;
  bool ok;
  std::string token;
  std::string error;  // "{base}" stands for the server's address
  std::vector<std::string> paths;
};

TEST(LogInOrRegister, FallsBackToLogin) {
  const std::vector<std::string> both{"/api/v1/auth/register", "/api/v1/auth/login"};
  const std::vector<std::string> only_register{"/api/v1/auth/register"};
  // A success without a usable token empties the client token; a register body that is not JSON
  // falls through to login; when both are refused, "old" stays and the login's error comes back.
  const AccountCase cases[] = {
      {"new account",
       {200, R"({"token":"r"})"},
       {200, R"({"token":"l"})"},
       true,
       "r",
       "",
       only_register},
      {"registered without token",
       {200, "{}"},
       {200, R"({"token":"l"})"},
       true,
       "",
       "",
       only_register},
      {"account exists", {409, "{}"}, {200, R"({"token":"l"})"}, true, "l", "", both},
      {"token of the wrong type", {409, "{}"}, {200, R"({"token":42})"}, true, "", "", both},
      {"register answers garbage", {200, "oops"}, {200, R"({"token":"l"})"}, true, "l", "", both},
      {"both refused",
       {409, "{}"},
       {401, "{}"},
       false,
       "old",
       "{base}/api/v1/auth/login: status code 401",
       both},
  };
  for (const AccountCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.on([&](const SeenRequest& r) {
      return r.path == "/api/v1/auth/register" ? c.register_answer : c.login_answer;
    });
    // The client starts with the token "old", so each row shows whether it was replaced.
    ControlPlaneClient client{server.base(), "old", "D"};
    auto result = log_in_or_register(client, "local@pc.velantrix", "PASS");
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(client.token, c.token);
    if (!c.ok) {
      std::string expected = c.error;
      // 6 is the length of "{base}".
      expected.replace(expected.find("{base}"), 6, server.base());
      EXPECT_EQ(result.error().message, expected);
    }
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), c.paths.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].path, c.paths[i]);
      EXPECT_EQ(nlohmann::json::parse(seen[i].body),
                (nlohmann::json{{"email", "local@pc.velantrix"}, {"password", "PASS"}}));
      // Both auth calls carry the bearer token the client started with.
      EXPECT_EQ(seen[i].header("Authorization"), "Bearer old");
      EXPECT_FALSE(seen[i].has_header("X-Device-Token"));
    }
  }
}

TEST(RegisterDevice, SendsTheIdentityAndTakesTheToken) {
  TestServer server;
  server.on([](const SeenRequest&) {
    return Answer{200, R"({"device_token":"dt","device_code":"123456789","connect_password":"P"})"};
  });
  // The upper-case id is sent in lower case in the body.
  const auto id = *Uuid::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
  ControlPlaneClient client{server.base(), "bearer", ""};
  auto result = register_device(client, id, "Office-PC");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(client.device_token, "dt");
  EXPECT_EQ((*result)["device_code"], "123456789");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/devices/register");
  // The body is compared as text, so key order and spacing are checked too.
  EXPECT_EQ(seen[0].body,
            R"({"device_id":"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9","device_name":"Office-PC"})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer bearer");
  EXPECT_FALSE(seen[0].has_header("X-Device-Token"));
}

TEST(RegisterDevice, WrongTokenTypeAndFailure) {
  TestServer server;
  const auto id = Uuid::random_v4();
  server.on([](const SeenRequest&) { return Answer{200, R"({"device_token":7})"}; });
  // A device_token of the wrong type clears the previous token, as the next check shows.
  ControlPlaneClient client{server.base(), "", "previous"};
  ASSERT_TRUE(register_device(client, id, "pc"));
  EXPECT_EQ(client.device_token, "");

  server.on([](const SeenRequest&) { return Answer{403, R"({"device_token":"x"})"}; });
  client.device_token = "previous";
  auto refused = register_device(client, id, "pc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, server.base() + "/api/v1/devices/register: status code 403");
  // A refused call leaves the device token untouched, even though the refusal body carried one.
  EXPECT_EQ(client.device_token, "previous");
}

}  // namespace
}  // namespace vx
