// The whole API over real HTTP, once on SQLite and once on PostgreSQL.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "test_server.hpp"
#include "vx/core/uuid.hpp"

namespace vx::server::testing {
namespace {

using nlohmann::json;

// SetUp starts a separate server for each test, on the engine given by the test parameter; t stays
// null only when that start failed or was skipped.
class ApiTest : public ::testing::TestWithParam<Engine> {
 protected:
  // Every request's time is stored, so the time rules are checked to the millisecond.
  void SetUp() override { start(exact_times()); }

  // heartbeat_write_ms 0 is the only change from the default ServerConfig.
  static ServerConfig exact_times() {
    ServerConfig c;
    c.timings.heartbeat_write_ms = 0;
    return c;
  }

  void start(ServerConfig config) {
    // Without a PostgreSQL address, the skip raised here ends SetUp, and gtest does not run the
    // test body.
    if (GetParam() == Engine::postgres && postgres_url().empty()) {
      GTEST_SKIP() << "VX_TEST_POSTGRES is not set; PostgreSQL half skipped";
    }
    t = TestServer::start(GetParam(), std::move(config));
    ASSERT_NE(t, nullptr) << "could not start the server";
  }

  // A host online with one viewer connected by password.
  struct Connected {
    Account owner, viewer;
    Device host;
    std::string session_id;
  };
  // The connect is checked with EXPECT rather than ASSERT, so on failure this still returns, with
  // an empty session_id.
  Connected connected_session() {
    Connected c{t->account("owner@x"), t->account("viewer@x"), {}, {}};
    c.host = t->device(c.owner);
    auto r = t->connect(c.viewer, c.host.code, c.host.password);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    c.session_id = r.body.value("session_id", "");
    return c;
  }

  Reply poll(const Account& viewer, const std::string& id) {
    return t->call("GET", "/api/v1/sessions/" + id, {}, viewer.token);
  }

  std::unique_ptr<TestServer> t;
};

// Matches exactly 64 lowercase hex digits; tokens are checked with it too.
bool is_media_key(const json& v) {
  return v.is_string() && std::regex_match(v.get<std::string>(), std::regex("[0-9a-f]{64}"));
}

TEST_P(ApiTest, EveryAnswerIsJsonAlsoForBadInput) {
  EXPECT_EQ(t->call("GET", "/api/v1/health").body, json({{"ok", true}}));

  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
  };
  // 30000 nested arrays test deep nesting, which must be answered with 400 like any other bad
  // JSON.
  const std::string nested = std::string(30000, '[') + std::string(30000, ']');
  // Each case goes out as a raw request, so odd methods and broken bodies reach the server
  // unchanged; 64 * 1024 + 1 is one byte over 64 KiB and gets 413, as does a full megabyte.
  const std::vector<Case> cases{
      {"GET", "/api/v1/nothing", "", 404},
      {"GET", "/", "", 404},
      {"DELETE", "/api/v1/health", "", 405},
      {"GET", "/api/v1/auth/register", "", 405},
      {"GET", "/api/v1/sessions/connect", "", 405},
      {"POST", "/api/v1/auth/register", "{not json", 400},
      {"POST", "/api/v1/auth/register", "[1,2]", 400},
      {"POST", "/api/v1/auth/register", nested, 400},
      {"POST", "/api/v1/auth/register", R"({"email":5,"password":"x"})", 400},
      {"POST", "/api/v1/auth/register", R"({"email":"a@x","password":null})", 400},
      {"POST", "/api/v1/auth/register", R"({"email":"","password":"x"})", 400},
      {"POST", "/api/v1/auth/register", R"({"email":"a@x","password":""})", 400},
      {"POST", "/api/v1/auth/register", "", 400},
      {"POST", "/api/v1/auth/login", std::string(64 * 1024 + 1, ' '), 413},
      {"POST", "/api/v1/auth/login", std::string(1024 * 1024, ' '), 413},
      {"FOO", "/api/v1/health", "", 405},
      {"POST", "/metrics", "", 405},
  };
  for (const auto& c : cases) {
    std::string request =
        fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", c.method, c.path);
    // An empty body is sent with no Content-Length, so the empty register case checks that a
    // missing body is answered with 400.
    if (!c.body.empty()) request += fmt::format("Content-Length: {}\r\n", c.body.size());
    request += "\r\n" + c.body;
    auto r = raw_request("127.0.0.1", t->port(), request);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40);
    EXPECT_TRUE(r.body.is_object() && r.body["error"].is_string())
        << c.method << " " << c.path << " answered " << r.body.dump();
  }
  // Without a length the cap still holds, counted as the chunks arrive.
  std::string chunked =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // 20 chunks of 0x1000 = 4096 bytes make 81920 bytes; the running total passes 65536 on the 17th
  // chunk.
  for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  auto r = raw_request("127.0.0.1", t->port(), chunked);
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.body.is_object() && r.body["error"].is_string()) << r.body.dump();
}

TEST_P(ApiTest, PostWithoutContentLengthHasAnEmptyBody) {
  auto owner = t->account("o@x");
  auto host = t->device(owner);
  // Only the device token header, with no Content-Length and no body: the heartbeat must read this
  // as an empty body and still list sessions.
  auto r = raw_request("127.0.0.1", t->port(),
                       "POST /api/v1/host/heartbeat HTTP/1.1\r\nHost: x\r\nX-Device-Token: " +
                           host.token + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["sessions"].is_array());
}

TEST_P(ApiTest, AccountsRegisterOnceAndLogInWithTheirPassword) {
  // Registering Ann@X and then ann@x gives 409, so addresses are compared without regard to case.
  auto reg = t->call("POST", "/api/v1/auth/register", json{{"email", "Ann@X"}, {"password", "s3"}});
  ASSERT_EQ(reg.status, 200);
  EXPECT_TRUE(is_media_key(reg.body["token"])) << "token: 64 hex digits";
  EXPECT_EQ(
      t->call("POST", "/api/v1/auth/register", json{{"email", "ann@x"}, {"password", "z"}}).status,
      409);
  EXPECT_EQ(
      t->call("POST", "/api/v1/auth/login", json{{"email", "ann@x"}, {"password", "bad"}}).status,
      401);
  EXPECT_EQ(
      t->call("POST", "/api/v1/auth/login", json{{"email", "nobody@x"}, {"password", "s3"}}).status,
      401);
  auto login = t->call("POST", "/api/v1/auth/login", json{{"email", "ann@x"}, {"password", "s3"}});
  ASSERT_EQ(login.status, 200);
  // Each login issues a new token for the same user_id.
  EXPECT_NE(login.body["token"], reg.body["token"]);
  EXPECT_EQ(login.body["user_id"], reg.body["user_id"]);
  // Both tokens work until they expire after 30 days.
  for (const auto& tok : {reg.body["token"], login.body["token"]}) {
    Account a{"ann@x", tok.get<std::string>(), ""};
    EXPECT_EQ(t->call("POST", "/api/v1/devices/register",
                      json{{"device_id", Uuid::random_v4().to_string()}}, a.token)
                  .status,
              200);
  }
  // 30 days in milliseconds is 2,592,000,000; one more expires the login token.
  t->advance(30LL * 24 * 3600 * 1000 + 1);
  EXPECT_EQ(t->call("POST", "/api/v1/devices/register",
                    json{{"device_id", Uuid::random_v4().to_string()}},
                    login.body["token"].get<std::string>())
                .status,
            401);
}

TEST_P(ApiTest, DeviceKeepsItsCodeAndGetsNewCredentialsOnEachRegistration) {
  auto owner = t->account("o@x");
  const auto id = Uuid::random_v4().to_string();
  const json body{{"device_id", id}, {"device_name", "desk"}};
  // Without a bearer, or with a well-formed token nobody holds, registration is 401; the bad
  // device_id needs a real account to get as far as 400.
  EXPECT_EQ(t->call("POST", "/api/v1/devices/register", body).status, 401);
  EXPECT_EQ(t->call("POST", "/api/v1/devices/register", body, std::string(64, 'a')).status, 401);
  EXPECT_EQ(
      t->call("POST", "/api/v1/devices/register", json{{"device_id", "not-a-uuid"}}, owner.token)
          .status,
      400);

  auto first = t->call("POST", "/api/v1/devices/register", body, owner.token);
  ASSERT_EQ(first.status, 200);
  const auto code = first.body["device_code"].get<std::string>();
  // Codes are nine digits with no leading zero; passwords are eight characters from an alphabet
  // without I, O, 0 and 1.
  EXPECT_TRUE(std::regex_match(code, std::regex("[1-9][0-9]{8}"))) << code;
  const auto password = first.body["connect_password"].get<std::string>();
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-HJ-NP-Z2-9]{8}"))) << password;

  auto second = t->call("POST", "/api/v1/devices/register", body, owner.token);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["device_code"], code);
  // Registering the same device_id again keeps the code but replaces the device token and the
  // connection password; the old token is refused at once.
  EXPECT_NE(second.body["device_token"], first.body["device_token"]);
  EXPECT_NE(second.body["connect_password"], first.body["connect_password"]);
  EXPECT_EQ(t->call("POST", "/api/v1/host/heartbeat", {}, "",
                    first.body["device_token"].get<std::string>())
                .status,
            401);
  EXPECT_EQ(t->call("POST", "/api/v1/host/heartbeat", {}, "",
                    second.body["device_token"].get<std::string>())
                .status,
            200);

  auto other = t->account("other@x");
  // A device_id registered by one account is refused to another with 403, and that account's own
  // device gets a different code.
  EXPECT_EQ(t->call("POST", "/api/v1/devices/register", body, other.token).status, 403);
  EXPECT_NE(t->device(other).code, code);

  // Only the latest connection password opens a session.
  auto viewer = t->account("v@x");
  EXPECT_EQ(t->connect(viewer, code, password).status, 403);
  EXPECT_EQ(t->connect(viewer, code, second.body["connect_password"]).status, 200);
}

TEST_P(ApiTest, CorrectPasswordConnectsAtOnceWithFullPermissions) {
  auto owner = t->account("o@x");
  auto viewer = t->account("v@x");
  auto host = t->device(owner);
  // The code typed as "123 456-789" for 123456789 still connects, so spaces and dashes are
  // ignored.
  const auto typed =
      host.code.substr(0, 3) + " " + host.code.substr(3, 3) + "-" + host.code.substr(6);
  auto r = t->connect(viewer, typed, host.password);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["state"], "connected");
  EXPECT_EQ(r.body["view_only"], false);
  EXPECT_EQ(r.body["clipboard"], true);
  EXPECT_EQ(r.body["files"], true);
  ASSERT_TRUE(is_media_key(r.body["media_key"]));
  const auto id = r.body["session_id"].get<std::string>();

  auto by_viewer = poll(viewer, id);
  ASSERT_EQ(by_viewer.status, 200);
  EXPECT_EQ(by_viewer.body["media_key"], r.body["media_key"]);
  EXPECT_TRUE(by_viewer.body["host_candidates"].is_array());
  // The host polls with both the owner's bearer and its device token; the check after it shows
  // that the device token is the one that counts.
  auto by_host = t->call("GET", "/api/v1/sessions/" + id, {}, owner.token, host.token);
  ASSERT_EQ(by_host.status, 200);
  EXPECT_EQ(by_host.body["media_key"], r.body["media_key"]);
  EXPECT_TRUE(by_host.body["viewer_candidates"].is_array());

  auto stranger = t->account("s@x");
  EXPECT_EQ(poll(stranger, id).status, 404);
  EXPECT_EQ(t->call("GET", "/api/v1/sessions/" + id, {}, owner.token).status, 404)
      << "the host's owner account alone is not the host device";
  // No credentials at all also gets 404, not 401, so an unknown caller cannot tell whether the
  // session exists.
  EXPECT_EQ(t->call("GET", "/api/v1/sessions/" + id).status, 404);

  auto hb = t->heartbeat(host);
  ASSERT_EQ(hb.body["sessions"].size(), 1u);
  const auto& s = hb.body["sessions"][0];
  EXPECT_EQ(s["session_id"], id);
  EXPECT_EQ(s["state"], "connected");
  EXPECT_EQ(s["viewer_user_id"], viewer.user_id);
  EXPECT_EQ(s["media_key"], r.body["media_key"]);
  EXPECT_EQ(s["trusted"], false);
}

TEST_P(ApiTest, ConnectRefusals) {
  auto owner = t->account("o@x");
  auto viewer = t->account("v@x");
  auto host = t->device(owner);
  // idle is registered with a bare request instead of t->device, and the "never heartbeated" case
  // expects 404 for it.
  auto idle = Device{};
  {
    const auto id = Uuid::random_v4().to_string();
    auto r = t->call("POST", "/api/v1/devices/register", json{{"device_id", id}}, owner.token);
    idle = Device{id, r.body["device_token"], r.body["device_code"], r.body["connect_password"]};
  }
  // Any nine-digit code that is not the host's will do.
  const std::string unknown = host.code == "999999999" ? "888888888" : "999999999";
  struct Case {
    const char* what;
    std::string bearer;
    json body;
    int status;
  };
  const std::vector<Case> cases{
      {"no bearer", "", {{"device_code", host.code}, {"password", host.password}}, 401},
      {"no password", viewer.token, {{"device_code", host.code}}, 400},
      {"code as number", viewer.token, {{"device_code", 123456789}, {"password", "x"}}, 400},
      {"unknown code", viewer.token, {{"device_code", unknown}, {"password", "x"}}, 404},
      {"malformed code", viewer.token, {{"device_code", "12345"}, {"password", "x"}}, 404},
      {"never heartbeated",
       viewer.token,
       {{"device_code", idle.code}, {"password", idle.password}},
       404},
      {"wrong password", viewer.token, {{"device_code", host.code}, {"password", "WRONGPW2"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = t->call("POST", "/api/v1/sessions/connect", c.body, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.dump();
  }

  // Exactly 5 s of silence is still online; a moment more is not.
  t->advance(5000);
  // An empty password makes a pending request, still 200; at exactly 5000 ms of silence the host
  // counts as online.
  auto at_limit = t->connect(viewer, host.code, "");
  EXPECT_EQ(at_limit.status, 200);
  // The heartbeat restarts the clock; 5001 ms later the host is offline, and connect answers 404
  // even with the right password.
  t->heartbeat(host);
  t->advance(5001);
  EXPECT_EQ(t->connect(viewer, host.code, host.password).status, 404);
}

TEST_P(ApiTest, OneConnectedSessionPerHost) {
  auto c = connected_session();
  auto second = t->account("second@x");
  // The right password is still refused with 409 while another session is connected.
  EXPECT_EQ(t->connect(second, c.host.code, c.host.password).status, 409);

  // A pending request may wait, but accepting it is refused while one is connected.
  auto pending = t->connect(second, c.host.code, "");
  ASSERT_EQ(pending.body["state"], "pending");
  const auto pid = pending.body["session_id"].get<std::string>();
  EXPECT_EQ(t->call("POST", "/api/v1/sessions/" + pid + "/accept", json{{"remember", false}}, "",
                    c.host.token)
                .status,
            409);

  // Once the first viewer goes silent for 10 s its session ends and frees the host.
  for (int i = 0; i < 4; ++i) {
    t->advance(3000);
    t->heartbeat(c.host);
    poll(second, pid);
  }
  EXPECT_EQ(poll(c.viewer, c.session_id).body["state"], "ended");
  EXPECT_EQ(t->call("POST", "/api/v1/sessions/" + pid + "/accept", json{{"remember", false}}, "",
                    c.host.token)
                .status,
            200);
}

TEST_P(ApiTest, PendingRequestAcceptedRememberedAndForgotten) {
  auto owner = t->account("o@x");
  auto viewer = t->account("v@x");
  auto host = t->device(owner);
  // A second device of the same owner cannot accept this session: it gets 404, as if the session
  // did not exist.
  auto other_host = t->device(owner);

  auto r = t->connect(viewer, host.code, "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["state"], "pending");
  EXPECT_FALSE(r.body.contains("media_key"));
  const auto id = r.body["session_id"].get<std::string>();
  EXPECT_EQ(poll(viewer, id).body["state"], "pending");

  auto hb = t->heartbeat(host);
  ASSERT_EQ(hb.body["sessions"].size(), 1u);
  EXPECT_EQ(hb.body["sessions"][0]["state"], "pending");
  EXPECT_FALSE(hb.body["sessions"][0].contains("media_key"));

  const json accept{{"remember", true},
                    {"allow_control", false},
                    {"allow_clipboard", true},
                    {"allow_files", false}};
  const auto path = "/api/v1/sessions/" + id + "/accept";
  EXPECT_EQ(t->call("POST", path, accept).status, 401);
  EXPECT_EQ(t->call("POST", path, accept, "", other_host.token).status, 404);
  // remember must be a boolean.
  EXPECT_EQ(t->call("POST", path, json{{"remember", "yes"}}, "", host.token).status, 400);
  ASSERT_EQ(t->call("POST", path, accept, "", host.token).status, 200);
  EXPECT_EQ(t->call("POST", path, accept, "", host.token).status, 409) << "no longer pending";

  auto s = poll(viewer, id);
  EXPECT_EQ(s.body["state"], "connected");
  // allow_control false comes back as view_only true.
  EXPECT_EQ(s.body["view_only"], true);
  EXPECT_EQ(s.body["clipboard"], true);
  EXPECT_EQ(s.body["files"], false);
  EXPECT_TRUE(is_media_key(s.body["media_key"]));

  hb = t->heartbeat(host);
  ASSERT_EQ(hb.body["trust"].size(), 1u);
  EXPECT_EQ(hb.body["trust"][0], json({{"viewer_user_id", viewer.user_id},
                                       {"viewer_email", "v@x"},
                                       {"allow_control", false},
                                       {"allow_clipboard", true},
                                       {"allow_files", false}}));

  // A trusted viewer with an empty password is let in at once, with the remembered rights.
  t->advance(10'001);
  t->heartbeat(host);
  auto again = t->connect(viewer, host.code, "");
  EXPECT_EQ(again.body["state"], "connected");
  EXPECT_EQ(again.body["view_only"], true);
  EXPECT_EQ(again.body["files"], false);
  EXPECT_EQ(again.body["trusted"], true);

  auto revoke = t->call("POST", "/api/v1/host/trust/revoke",
                        json{{"viewer_user_id", viewer.user_id}}, "", host.token);
  EXPECT_EQ(revoke.status, 200);
  // Revoking without the device token is 401.
  EXPECT_EQ(
      t->call("POST", "/api/v1/host/trust/revoke", json{{"viewer_user_id", viewer.user_id}}).status,
      401);
  EXPECT_EQ(t->heartbeat(host).body["trust"].size(), 0u);
  t->advance(10'001);
  t->heartbeat(host);
  // After another 10001 ms the second session has ended too, and the viewer, no longer trusted,
  // waits as pending again.
  EXPECT_EQ(t->connect(viewer, host.code, "").body["state"], "pending");
}

TEST_P(ApiTest, TimeEndsSessions) {
  // A request nobody accepts is denied after two minutes, even while its viewer polls.
  {
    auto owner = t->account("o1@x");
    auto viewer = t->account("v1@x");
    auto host = t->device(owner);
    const auto id = t->connect(viewer, host.code, "").body["session_id"].get<std::string>();
    // 30 steps of 4000 ms reach exactly 120000 ms with the request still open; 1 ms more denies
    // it, and a denied request drops out of the heartbeat's list.
    for (int waited = 0; waited < 120'000; waited += 4000) {
      t->advance(4000);
      t->heartbeat(host);
      EXPECT_NE(poll(viewer, id).body["state"], "denied") << waited;
    }
    t->advance(1);
    EXPECT_EQ(poll(viewer, id).body["state"], "denied");
    EXPECT_EQ(t->heartbeat(host).body["sessions"].size(), 0u);
  }
  // A silent host ends its connected session; the key is no longer handed out.
  {
    auto c = connected_session();
    // 5001 ms without a heartbeat: the host goes offline and its connected session ends.
    t->advance(5001);
    auto s = poll(c.viewer, c.session_id);
    EXPECT_EQ(s.body["state"], "ended");
    EXPECT_FALSE(s.body.contains("media_key"));
  }
  // A viewer that stops polling loses its session.
  {
    auto owner = t->account("o3@x");
    auto viewer = t->account("v3@x");
    auto host = t->device(owner);
    const auto id =
        t->connect(viewer, host.code, host.password).body["session_id"].get<std::string>();
    // The viewer never polls after connecting; three heartbeats 3000 ms apart make 9000 ms with
    // the session still listed, and 1001 ms more passes the 10 s limit.
    for (int i = 0; i < 3; ++i) {
      t->advance(3000);
      EXPECT_EQ(t->heartbeat(host).body["sessions"].size(), 1u);
    }
    t->advance(1001);
    EXPECT_EQ(t->heartbeat(host).body["sessions"].size(), 0u);
    EXPECT_EQ(poll(viewer, id).body["state"], "ended");
    // Ended sessions stay readable for a while, then are gone.
    t->advance(600'001);
    t->server().sweep();
    EXPECT_EQ(poll(viewer, id).status, 404);
  }
}

TEST_P(ApiTest, CandidatesAreCheckedAndReplacedPerRole) {
  auto c = connected_session();
  const auto path = "/api/v1/sessions/" + c.session_id + "/candidates";
  const json good{{"role", "viewer"},
                  {"candidates",
                   {{{"kind", "host"}, {"addr", "127.0.0.1:5000"}},
                    {{"kind", "srflx"}, {"addr", "198.51.100.7:61000"}}}}};
  ASSERT_EQ(t->call("POST", path, good, c.viewer.token).status, 200);
  auto seen = t->call("GET", "/api/v1/sessions/" + c.session_id, {}, "", c.host.token);
  // The host reads back exactly what the viewer posted, in the same order.
  EXPECT_EQ(seen.body["viewer_candidates"], good["candidates"]);

  json replaced{{"role", "viewer"},
                {"candidates", {{{"kind", "relay"}, {"addr", "10.0.0.1:3478"}}}}};
  // A second post replaces the viewer's list instead of adding to it.
  ASSERT_EQ(t->call("POST", path, replaced, c.viewer.token).status, 200);
  seen = t->call("GET", "/api/v1/sessions/" + c.session_id, {}, "", c.host.token);
  EXPECT_EQ(seen.body["viewer_candidates"], replaced["candidates"]);

  json as_host = good;
  as_host["role"] = "host";
  // A party may post only for its own role: the viewer posting as host and the host posting as
  // viewer both get 403.
  EXPECT_EQ(t->call("POST", path, as_host, c.viewer.token).status, 403);
  EXPECT_EQ(t->call("POST", path, good, "", c.host.token).status, 403);
  ASSERT_EQ(t->call("POST", path, as_host, "", c.host.token).status, 200);
  EXPECT_EQ(poll(c.viewer, c.session_id).body["host_candidates"], good["candidates"]);
  auto stranger = t->account("s@x");
  EXPECT_EQ(t->call("POST", path, good, stranger.token).status, 404);

  // Nine candidates exceed the limit, where the two above passed.
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back({{"kind", "host"}, {"addr", "10.0.0.1:1"}});
  // Refused in turn: too many candidates, the kind prflx, an IPv6 address, no port, an octet of
  // 256, port 0, a non-string address, candidates that are not an array, an unknown role and a
  // missing role.
  const std::vector<json> refused{
      {{"role", "viewer"}, {"candidates", nine}},
      {{"role", "viewer"}, {"candidates", {{{"kind", "prflx"}, {"addr", "10.0.0.1:1"}}}}},
      {{"role", "viewer"}, {"candidates", {{{"kind", "host"}, {"addr", "[::1]:5000"}}}}},
      {{"role", "viewer"}, {"candidates", {{{"kind", "host"}, {"addr", "10.0.0.1"}}}}},
      {{"role", "viewer"}, {"candidates", {{{"kind", "host"}, {"addr", "10.0.0.256:1"}}}}},
      {{"role", "viewer"}, {"candidates", {{{"kind", "host"}, {"addr", "10.0.0.1:0"}}}}},
      {{"role", "viewer"}, {"candidates", {{{"kind", "host"}, {"addr", 5}}}}},
      {{"role", "viewer"}, {"candidates", "none"}},
      {{"role", "peer"}, {"candidates", json::array()}},
      {{"candidates", json::array()}},
  };
  for (const auto& body : refused) {
    EXPECT_EQ(t->call("POST", path, body, c.viewer.token).status, 400) << body.dump();
  }
  // None of the refused posts changed the stored list.
  EXPECT_EQ(t->call("GET", "/api/v1/sessions/" + c.session_id, {}, "", c.host.token)
                .body["viewer_candidates"],
            replaced["candidates"]);
}

// Either party may end a session, at any time and more than once; anyone else
// learns nothing of it, as with every other session request.
TEST_P(ApiTest, EitherPartyEndsASessionAndNobodyElse) {
  auto c = connected_session();
  auto stranger = t->account("s@x");
  auto other_device = t->device(c.owner);
  // body defaults to an empty object; std::nullopt sends no body at all, which the viewer's first
  // end below uses.
  const auto end = [&](const std::string& id, const std::string& bearer,
                       const std::string& device_token,
                       const std::optional<json>& body = json::object()) {
    return t->call("POST", "/api/v1/sessions/" + id + "/end", body, bearer, device_token);
  };

  struct Caller {
    const char* who;
    std::string bearer, device_token;
  };
  const std::vector<Caller> strangers{
      {"nobody", "", ""},
      {"another account", stranger.token, ""},
      {"the host's owner account without the device", c.owner.token, ""},
      {"another device of the same owner", "", other_device.token},
  };
  for (const auto& who : strangers) {
    auto r = end(c.session_id, who.bearer, who.device_token);
    // Every caller here, the owner account and a sibling device included, gets 404, and the
    // session stays connected.
    EXPECT_EQ(r.status, 404) << who.who << ": " << r.body.dump();
  }
  EXPECT_EQ(poll(c.viewer, c.session_id).body["state"], "connected");
  // A non-string reason and a body that is not an object are both 400; end accepts only POST.
  EXPECT_EQ(end(c.session_id, c.viewer.token, "", json{{"reason", 5}}).status, 400);
  EXPECT_EQ(end(c.session_id, c.viewer.token, "", json::array()).status, 400);
  EXPECT_EQ(t->call("GET", "/api/v1/sessions/" + c.session_id + "/end", {}, c.viewer.token).status,
            405);

  // The viewer ends its connected session; the host serves nothing and a new
  // connect finds the host free at once.
  auto r = end(c.session_id, c.viewer.token, "", std::nullopt);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["state"], "ended");
  auto s = poll(c.viewer, c.session_id);
  EXPECT_EQ(s.body["state"], "ended");
  EXPECT_FALSE(s.body.contains("media_key"));
  // The host's heartbeat no longer lists the ended session.
  EXPECT_TRUE(t->heartbeat(c.host).body["sessions"].empty());
  // Ending an ended session is not an error: both parties get 200 and state ended.
  for (const auto& who : {Caller{"the viewer again", c.viewer.token, ""},
                          Caller{"then the host", "", c.host.token}}) {
    r = end(c.session_id, who.bearer, who.device_token);
    EXPECT_EQ(r.status, 200) << who.who;
    EXPECT_EQ(r.body["state"], "ended") << who.who;
  }

  // The host ends a connected session, and one still waiting for its Accept.
  auto again = t->connect(c.viewer, c.host.code, c.host.password);
  ASSERT_EQ(again.status, 200) << again.body.dump();
  // The host was freed at once, so the viewer connects again, while the stranger without a
  // password waits as pending.
  auto waiting = t->connect(stranger, c.host.code, "");
  ASSERT_EQ(waiting.body["state"], "pending");
  for (const auto& id : {again.body["session_id"].get<std::string>(),
                         waiting.body["session_id"].get<std::string>()}) {
    r = end(id, "", c.host.token, json{{"reason", "closed"}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(t->call("GET", "/api/v1/sessions/" + id, {}, "", c.host.token).body["state"],
              "ended");
  }
  EXPECT_TRUE(t->heartbeat(c.host).body["sessions"].empty());
  // A session that time has ended stays ended.
  auto late = t->connect(c.viewer, c.host.code, c.host.password);
  const auto late_id = late.body["session_id"].get<std::string>();
  // Ten minutes and one later, time has ended the session; ending it by request still answers 200
  // with state ended.
  t->advance(600'001);
  r = end(late_id, c.viewer.token, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["state"], "ended");
}

// A host that reports a failed key exchange spends one of the viewer's guesses,
// counted like a wrong password at connect: against the host's code, the viewer
// and the address the viewer connected from. Each session counts once, and only
// the host's word counts.
TEST_P(ApiTest, FailedKeyExchangesCountAsWrongConnectionPasswords) {
  auto owner = t->account("o@x");
  std::vector<Device> hosts;
  for (int i = 0; i < 4; ++i) hosts.push_back(t->device(owner));
  std::vector<Account> viewers;
  for (int i = 0; i < 4; ++i) viewers.push_back(t->account(fmt::format("v{}@x", i)));
  // Connects with the host's right password from a chosen client address, so the address scope is
  // counted apart from the viewer and the code.
  auto connect_from = [&](const std::string& ip, const Account& v, const Device& h) {
    const auto body = json{{"device_code", h.code}, {"password", h.password}}.dump();
    return raw_request(ip, t->port(),
                       fmt::format("POST /api/v1/sessions/connect HTTP/1.1\r\nHost: x\r\n"
                                   "Authorization: Bearer {}\r\nContent-Length: {}\r\n"
                                   "Connection: close\r\n\r\n{}",
                                   v.token, body.size(), body));
  };
  auto end = [&](const std::string& id, const std::string& bearer, const std::string& device,
                 const char* reason) {
    return t
        ->call("POST", "/api/v1/sessions/" + id + "/end", json{{"reason", reason}}, bearer, device)
        .status;
  };

  // Neither the viewer's claim nor a plain end by the host counts.
  for (int i = 0; i < 5; ++i) {
    auto r = connect_from("127.0.3.1", viewers[0], hosts[0]);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body.dump();
    const auto id = r.body["session_id"].get<std::string>();
    EXPECT_EQ(end(id, viewers[0].token, "", "key_exchange_failed"), 200);
    EXPECT_EQ(end(id, "", hosts[0].token, "key_exchange_failed"), 200);  // already ended
    r = connect_from("127.0.3.1", viewers[0], hosts[0]);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body.dump();
    EXPECT_EQ(end(r.body["session_id"], "", hosts[0].token, "closed"), 200);
  }

  // Five failed exchanges, each reported twice, lock the code, the viewer and the address.
  for (int i = 0; i < 5; ++i) {
    auto r = connect_from("127.0.3.2", viewers[1], hosts[1]);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body.dump();
    const auto id = r.body["session_id"].get<std::string>();
    EXPECT_EQ(end(id, "", hosts[1].token, "key_exchange_failed"), 200);
    EXPECT_EQ(end(id, "", hosts[1].token, "key_exchange_failed"), 200);
  }
  EXPECT_EQ(connect_from("127.0.3.9", viewers[2], hosts[1]).status, 429);
  EXPECT_EQ(connect_from("127.0.3.9", viewers[1], hosts[2]).status, 429);
  EXPECT_EQ(connect_from("127.0.3.2", viewers[2], hosts[2]).status, 429);
  EXPECT_EQ(connect_from("127.0.3.9", viewers[2], hosts[2]).status, 200);
}

TEST_P(ApiTest, HeartbeatListsOpenSessionsOldestFirst) {
  auto owner = t->account("o@x");
  auto host = t->device(owner);
  // No credentials and an account bearer are both 401, because only a device token identifies a
  // host.
  EXPECT_EQ(t->call("POST", "/api/v1/host/heartbeat").status, 401);
  EXPECT_EQ(t->call("POST", "/api/v1/host/heartbeat", {}, owner.token).status, 401);
  std::vector<std::string> ids;
  for (const char* who : {"a@x", "b@x", "c@x"}) {
    auto v = t->account(who);
    ids.push_back(t->connect(v, host.code, "").body["session_id"]);
    // The requests are made 10 ms apart, so their creation times differ and their order is fixed.
    t->advance(10);
  }
  auto hb = t->heartbeat(host);
  ASSERT_EQ(hb.body["sessions"].size(), 3u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& s = hb.body["sessions"][i];
    EXPECT_EQ(s["session_id"], ids[i]);
    // Every listed session carries these flags as booleans, pending ones included.
    for (const char* key : {"view_only", "clipboard", "files", "trusted"}) {
      EXPECT_TRUE(s[key].is_boolean()) << key;
    }
    EXPECT_TRUE(s["viewer_user_id"].is_string());
  }
}

// Five wrong passwords within ten minutes lock a device code, a viewer account or
// a client address for ten minutes. Each client address is its own loopback address.
TEST_P(ApiTest, WrongPasswordsLockEachScope) {
  auto owner = t->account("o@x");
  std::vector<Device> hosts;
  for (int i = 0; i < 8; ++i) hosts.push_back(t->device(owner));
  std::vector<Account> viewers;
  for (int i = 0; i < 8; ++i) viewers.push_back(t->account(fmt::format("v{}@x", i)));
  auto connect_from = [&](const std::string& ip, const Account& v, const Device& h,
                          const std::string& password) {
    const auto body = json{{"device_code", h.code}, {"password", password}}.dump();
    return raw_request(ip, t->port(),
                       fmt::format("POST /api/v1/sessions/connect HTTP/1.1\r\nHost: x\r\n"
                                   "Authorization: Bearer {}\r\nContent-Length: {}\r\n"
                                   "Connection: close\r\n\r\n{}",
                                   v.token, body.size(), body))
        .status;
  };
  auto ip = [](int n) { return fmt::format("127.0.0.{}", n); };

  // One device code, from five viewers at five addresses.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(connect_from(ip(10 + i), viewers[i], hosts[0], "BAD"), 403);
  EXPECT_EQ(connect_from(ip(20), viewers[5], hosts[0], hosts[0].password), 429);
  EXPECT_EQ(connect_from(ip(20), viewers[5], hosts[1], hosts[1].password), 200);

  // One viewer from five addresses; then it is refused at a host nobody attacked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(connect_from(ip(30 + i), viewers[6], hosts[2], "BAD"), 403);
  EXPECT_EQ(connect_from(ip(40), viewers[6], hosts[3], hosts[3].password), 429);

  // One address, several viewers and hosts; four wrong passwords still leave it open.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(connect_from(ip(50), viewers[i], hosts[4 + (i % 2)], "BAD"), 403);
  EXPECT_EQ(connect_from(ip(50), viewers[7], hosts[6], hosts[6].password), 200);
  EXPECT_EQ(connect_from(ip(50), viewers[7], hosts[7], "BAD"), 403);
  EXPECT_EQ(connect_from(ip(50), viewers[5], hosts[7], hosts[7].password), 429);
  EXPECT_EQ(connect_from(ip(51), viewers[5], hosts[7], hosts[7].password), 200);

  // Ten minutes later the code is open again.
  t->advance(600'001);
  // Every host sends a heartbeat first, because after ten minutes of silence it would be offline
  // and connect would answer 404.
  for (const auto& h : hosts) t->heartbeat(h);
  EXPECT_EQ(connect_from(ip(60), viewers[5], hosts[0], hosts[0].password), 200);
}

TEST_P(ApiTest, WrongAccountPasswordsLockTheAccountAndTheAddress) {
  // t->account gives each account the password pw- followed by its address, which the correct
  // logins below use.
  for (const char* e : {"a@x", "b@x", "c@x"}) t->account(e);
  auto login_from = [&](const std::string& ip, const std::string& email,
                        const std::string& password) {
    const auto body = json{{"email", email}, {"password", password}}.dump();
    return raw_request(ip, t->port(),
                       fmt::format("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                   body.size(), body));
  };
  // One account guessed at from five addresses: even its own password is refused now.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login_from(fmt::format("127.0.1.{}", i + 1), "A@x", "guess").status, 401);
  }
  auto locked = login_from("127.0.1.9", "a@x", "pw-a@x");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body["error"], "too many wrong passwords; try again later");
  EXPECT_EQ(login_from("127.0.1.9", "b@x", "pw-b@x").status, 200);

  // One address trying accounts, known or not.
  for (const char* e : {"b@x", "c@x", "nobody@x", "b@x", "c@x"}) {
    EXPECT_EQ(login_from("127.0.2.1", e, "guess").status, 401) << e;
  }
  EXPECT_EQ(login_from("127.0.2.1", "c@x", "pw-c@x").status, 429);
  EXPECT_EQ(login_from("127.0.2.2", "c@x", "pw-c@x").status, 200);

  t->advance(600'001);
  // 600001 ms later the lock on a@x has expired.
  EXPECT_EQ(login_from("127.0.1.9", "a@x", "pw-a@x").status, 200);
}

TEST_P(ApiTest, SecretsAreNotStoredInTheClear) {
  if (GetParam() != Engine::sqlite) GTEST_SKIP() << "reads the SQLite file directly";
  auto owner = t->account("o@x");
  auto host = t->device(owner);
  std::string stored;
  // The -wal file is read too, because in WAL mode recent commits may not have reached the main
  // file yet.
  for (const char* suffix : {"", "-wal"}) {
    // substr(7) drops the sqlite: prefix from the server's address.
    std::ifstream f(t->db_url().substr(7) + suffix, std::ios::binary);
    stored.append(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_FALSE(stored.empty());
  for (const auto& secret : {owner.token, host.token, host.password, std::string("pw-o@x")}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << "found in the database: " << secret;
  }
  // Passwords are stored as Argon2id encodings, whose text carries this marker.
  EXPECT_NE(stored.find("$argon2id$"), std::string::npos);
}

// Test names end in SQLite or PostgreSQL instead of a parameter index.
INSTANTIATE_TEST_SUITE_P(Engines, ApiTest, ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) {
                           return info.param == Engine::sqlite ? "SQLite" : "PostgreSQL";
                         });

// ICE answers depend on configuration, so they get servers of their own.
TEST(IceTest, StaticAndMintedTurnCredentials) {
  // With a TURN secret, credentials are made per caller: the user is the expiry in seconds, then a
  // colon and the user id, so at 5000 ms with a 600 s lifetime it is "605:" followed by the id.
  ServerConfig minted;
  minted.ice.stun = {"stun:127.0.0.1:3478"};
  minted.ice.turn_url = "turn:127.0.0.1:3478";
  minted.ice.turn_secret = "secret";
  minted.ice.turn_ttl_s = 600;
  auto t = TestServer::start(Engine::sqlite, minted);
  ASSERT_NE(t, nullptr);
  auto anonymous = t->call("GET", "/api/v1/media/ice");
  EXPECT_EQ(anonymous.body["stun"], json({"stun:127.0.0.1:3478"}));
  EXPECT_EQ(anonymous.body["turn_ok"], false) << "no relay for callers we do not know";
  auto user = t->account("u@x");
  auto r = t->call("GET", "/api/v1/media/ice", {}, user.token);
  EXPECT_EQ(r.body["turn_ok"], true);
  EXPECT_EQ(r.body["turn_url"], "turn:127.0.0.1:3478");
  EXPECT_EQ(r.body["turn_user"], fmt::format("{}:{}", t->now() / 1000 + 600, user.user_id));
  EXPECT_TRUE(r.body["turn_pass"].is_string());

  // With fixed credentials, every known caller, a host's device token included, gets them as
  // configured; with no STUN server set, the stun list is empty.
  ServerConfig fixed;
  fixed.ice.turn_url = "turn:127.0.0.1:3478";
  fixed.ice.turn_user = "u";
  fixed.ice.turn_pass = "p";
  auto t2 = TestServer::start(Engine::sqlite, fixed);
  ASSERT_NE(t2, nullptr);
  auto owner = t2->account("o@x");
  auto host = t2->device(owner);
  auto by_device = t2->call("GET", "/api/v1/media/ice", {}, "", host.token);
  EXPECT_EQ(by_device.body, json({{"stun", json::array()},
                                  {"turn_ok", true},
                                  {"turn_url", "turn:127.0.0.1:3478"},
                                  {"turn_user", "u"},
                                  {"turn_pass", "p"}}));
}

}  // namespace
}  // namespace vx::server::testing
