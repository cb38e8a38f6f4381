/*
 * Checks the client's request function against a local TestServer, which records each request it
 * sees in seen() and answers through the handler given to on(). The cases cover how the base
 * address and path are joined, which headers follow from the bearer token, the device token and
 * the body, and how status and body become a value or an error message. They also cover the size
 * limit, refused methods and transport failures. Then come RequestCancel switches that end
 * requests in flight and keep later ones off the network, and last the JSON field helpers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "test_server.hpp"
#include "vx/control/client.hpp"
#include "vx/control/json_fields.hpp"

namespace vx {
namespace {

using testing::Answer;
using testing::SeenRequest;
using testing::TestServer;

// However many slashes end the base, they all go before the path is appended, while a path inside
// the base, such as /base, stays in front of it.
TEST(RequestAddress, TrailingSlashesOfTheBaseGo) {
  EXPECT_EQ(request_address("http://127.0.0.1:9080/", "/api/v1/health"),
            "http://127.0.0.1:9080/api/v1/health");
  EXPECT_EQ(request_address("http://h//", "/x"), "http://h/x");
  EXPECT_EQ(request_address("http://h/base", "/x"), "http://h/base/x");
}

// With two slashes after the base address, the server must still see exactly one request, for
// /api/v1/health.
TEST(Request, BaseWithTrailingSlashReachesThePath) {
  TestServer server;
  auto answer = request({server.base() + "//", "", ""}, "GET", "/api/v1/health");
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].path, "/api/v1/health");
}

TEST(Request, HeadersFollowTheCredentialsAndTheBody) {
  // Each case gives the credentials, whether the device token is asked for, and the body, then
  // which of the three headers must arrive.
  struct Case {
    const char* name;
    std::string token;
    std::string device_token;
    DeviceToken send;
    std::optional<nlohmann::json> body;
    const char* method;
    bool authorization;
    bool device_header;
    bool content_type;
  };
  const nlohmann::json body{{"k", "v"}};
  // The row "device token asked but empty" shows that asking for the device token sends no
  // X-Device-Token header when the client holds none. Content-Type goes only with a body.
  const Case cases[] = {
      {"nothing", "", "", DeviceToken::omit, std::nullopt, "GET", false, false, false},
      {"bearer on a GET", "T", "", DeviceToken::omit, std::nullopt, "GET", true, false, false},
      {"device token held, not asked", "", "D", DeviceToken::omit, body, "POST", false, false,
       true},
      {"device token asked and held", "", "D", DeviceToken::send, std::nullopt, "POST", false, true,
       false},
      {"device token asked but empty", "T", "", DeviceToken::send, body, "POST", true, false, true},
      {"both", "T", "D", DeviceToken::send, body, "POST", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that seen() holds only this case's request.
    TestServer server;
    auto answer = request({server.base(), c.token, c.device_token}, c.method, "/p", c.body, c.send);
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(server.seen().size(), 1u);
    const SeenRequest seen = server.seen()[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.has_header("Authorization"), c.authorization);
    if (c.authorization) {
      EXPECT_EQ(seen.header("Authorization"), "Bearer " + c.token);
    }
    EXPECT_EQ(seen.has_header("X-Device-Token"), c.device_header);
    if (c.device_header) {
      EXPECT_EQ(seen.header("X-Device-Token"), c.device_token);
    }
    EXPECT_EQ(seen.has_header("Content-Type"), c.content_type);
    if (c.content_type) {
      EXPECT_EQ(seen.header("Content-Type"), "application/json");
      // The body arrives as compact JSON, with no spaces.
      EXPECT_EQ(seen.body, R"({"k":"v"})");
    } else {
      EXPECT_EQ(seen.body, "");
    }
  }
}

TEST(Request, OutcomeFollowsStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::optional<nlohmann::json> value;  // nothing: an error is expected
    std::string error_prefix;
  };
  // Successful statuses, 302 included, give the parsed body. An unreadable body on success gives a
  // read error. Other statuses give "<address>: status code N", with ": " and the error text added
  // only when the error field is a string, and a newline turned into a space.
  const Case cases[] = {
      {200, R"({"a":1})", nlohmann::json{{"a", 1}}, ""},
      {201, "[1,2]", nlohmann::json::array({1, 2}), ""},
      {200, "\"text\"", nlohmann::json("text"), ""},
      {200, "", std::nullopt, "Failed to read JSON: "},
      {200, "<html>", std::nullopt, "Failed to read JSON: "},
      {302, "{}", nlohmann::json::object(), ""},
      {400, "{}", std::nullopt, "{base}/p: status code 400"},
      {409, R"({"error":"exists"})", std::nullopt, "{base}/p: status code 409: exists"},
      {403, R"({"error":"two\nlines"})", std::nullopt, "{base}/p: status code 403: two lines"},
      {404, R"({"error":7})", std::nullopt, "{base}/p: status code 404"},
      {400, "not json", std::nullopt, "{base}/p: status code 400"},
      {500, "{}", std::nullopt, "{base}/p: status code 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    TestServer server;
    server.on([&](const SeenRequest&) { return Answer{c.status, c.body}; });
    auto answer = request({server.base(), "", ""}, "POST", "/p");
    if (c.value) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, *c.value);
      continue;
    }
    ASSERT_FALSE(answer);
    std::string expected = c.error_prefix;
    // The text {base} is replaced by this server's address and then compared in full. Prefix-only
    // cases need the message to start with the prefix (rfind at 0) and to carry more text after
    // it.
    if (auto at = expected.find("{base}"); at != std::string::npos) {
      expected.replace(at, 6, server.base());
      EXPECT_EQ(answer.error().message, expected);
    } else {
      EXPECT_EQ(answer.error().message.rfind(expected, 0), 0u) << answer.error().message;
      EXPECT_GT(answer.error().message.size(), expected.size());
    }
  }
}

TEST(Request, BodiesOverFourMebibytesAreRefused) {
  // The quotes plus 4 MiB - 2 letters come to exactly 4*1024*1024 bytes, which is accepted. The
  // same body with one trailing space is one byte over and must be refused.
  const std::string fits = "\"" + std::string(4 * 1024 * 1024 - 2, 'a') + "\"";
  for (const auto& [body, ok] : {std::pair{fits, true}, std::pair{fits + " ", false}}) {
    TestServer server;
    server.on([&](const SeenRequest&) { return Answer{200, body}; });
    auto answer = request({server.base(), "", ""}, "GET", "/big");
    ASSERT_EQ(answer.has_value(), ok) << body.size();
    if (!ok) {
      EXPECT_EQ(answer.error().message, "response too large");
    }
  }
}

TEST(Request, OtherMethodsFailBeforeAnyTraffic) {
  TestServer server;
  // Method names are matched by case, so "get" is refused like PUT, DELETE and an empty name.
  for (const char* method : {"PUT", "get", "DELETE", ""}) {
    auto answer = request({server.base(), "T", "D"}, method, "/p");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "method");
  }
  // Not one of the refused calls reached the server.
  EXPECT_TRUE(server.seen().empty());
}

TEST(Request, TransportFailureGivesTheClientsDescription) {
  int closed_port = 0;
  {
    // Binding a server and then destroying it leaves a port where nothing listens, so the
    // connection itself fails.
    TestServer server;  // bound and released: nothing listens there afterwards
    closed_port = std::stoi(server.base().substr(server.base().rfind(':') + 1));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
  auto answer = request({base, "", ""}, "GET", "/api/v1/health");
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().message.empty());
  // The message is the HTTP client's own description, not a status line built from an answer.
  EXPECT_EQ(answer.error().message.find("status code"), std::string::npos);

  // An unsupported scheme also fails, with a message that is not empty.
  auto scheme = request({"ftp://127.0.0.1:1", "", ""}, "GET", "/x");
  ASSERT_FALSE(scheme);
  EXPECT_FALSE(scheme.error().message.empty());
}

// A request waiting on a control plane that never answers ends as soon as its
// switch is thrown, however quiet the connection; the switch reaches the copies
// and children of the one thrown, and a thrown one keeps later requests off the network.
TEST(Request, ThrownSwitchEndsRequestsInFlightAndLaterOnes) {
  using namespace std::chrono_literals;
  // The handler blocks every request until release is set at the end of the test, so a request can
  // end only through its switch. A shared_future lets each copy of the handler wait on the same
  // promise.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server;
  server.on([released](const SeenRequest&) {
    released.wait();
    return Answer{};
  });
  struct Case {
    const char* what;
    // carried turns the switch that gets thrown into what the client holds: the switch itself, a
    // child of it, or a child whose own deadline is an hour away.
    RequestCancel (*carried)(const RequestCancel& thrown);
  };
  const Case cases[] = {
      {"the switch itself", [](const RequestCancel& s) { return s; }},
      {"a child of it", [](const RequestCancel& s) { return s.child(); }},
      {"a child with a distant deadline",
       [](const RequestCancel& s) { return s.child_until(std::chrono::steady_clock::now() + 1h); }},
  };
  // arrived counts the requests the server should have seen by now. The loop waits until seen()
  // reaches it, then waits 50 ms more to show that the request is still blocked rather than
  // finished.
  std::size_t arrived = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RequestCancel program;
    const ControlPlaneClient client{server.base(), "", "", c.carried(program)};
    auto pending = std::async(std::launch::async, [client] { return request(client, "GET", "/"); });
    ++arrived;
    while (server.seen().size() < arrived) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    program.cancel();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "still waiting on the network";
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "request cancelled");

    // With the switch thrown, a new request from the same client fails at once, and the server's
    // count stays at arrived.
    auto later = request(client, "GET", "/");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "request cancelled");
    EXPECT_EQ(server.seen().size(), arrived);
  }

  // A deadline ends a request by itself.
  const ControlPlaneClient hurried{
      server.base(), "", "", RequestCancel().child_until(std::chrono::steady_clock::now() + 200ms)};
  // A fresh switch with a 200 ms deadline ends the request well inside the 2 s wait, with the same
  // message.
  auto pending = std::async(std::launch::async, [hurried] { return request(hurried, "GET", "/"); });
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get().error().message, "request cancelled");

  // A thrown child leaves its parent, and the parent's other children, alone.
  const RequestCancel parent;
  const RequestCancel child = parent.child();
  const RequestCancel sibling = parent.child();
  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(sibling.cancelled());
  // Lets the blocked handlers return before the server is destroyed at the end of the test.
  release.set_value();
}

TEST(JsonFields, WrongTypesCountAsAbsent) {
  const auto object = nlohmann::json::parse(R"({"s":"x","n":5,"b":true,"z":null,"o":{}})");
  EXPECT_EQ(json_string(object, "s"), "x");
  EXPECT_EQ(json_string(object, "n"), std::nullopt);
  EXPECT_EQ(json_string(object, "z"), std::nullopt);
  EXPECT_EQ(json_string(object, "missing"), std::nullopt);
  EXPECT_EQ(json_bool(object, "b"), true);
  EXPECT_EQ(json_bool(object, "s"), std::nullopt);
  // An object value counts as absent, so json_string_or_empty gives "". An array in place of an
  // object gives nullopt for any key.
  EXPECT_EQ(json_string_or_empty(object, "o"), "");
  EXPECT_EQ(json_string(nlohmann::json::array({"s"}), "s"), std::nullopt);
}

}  // namespace
}  // namespace vx
