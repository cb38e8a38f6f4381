/*
 * Drives the signalling calls in two ways. Against LocalControlPlane, a real control plane with
 * accounts and a host already online, it follows sessions through connect, candidates, accept,
 * trust, timeouts and end. Against TestServer, which answers with fixed JSON and records each
 * request, it checks how answers are parsed, which malformed elements are skipped, and the path,
 * headers and body each call sends. In the real-plane cases the host's heartbeat reports its
 * sessions, the one it serves and its trusted viewers, and advance() moves the plane's clock so
 * that sessions expire.
 */
#include <gtest/gtest.h>

#include "local_control_plane.hpp"
#include "test_server.hpp"
#include "vx/control/signalling.hpp"

namespace vx {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::LocalControlPlane;
using testing::SeenRequest;
using testing::TestServer;

// A key counts as present only as 64 characters of text; its content is not checked.
bool is_key_text(const std::optional<std::string>& key) { return key && key->size() == 64; }

// Gives the error text of a failed result, or an empty string on success, for assertion messages.
std::string error_of(const auto& result) { return result ? std::string() : result.error().message; }

TEST(Signalling, PasswordConnectsAndBothSidesMeetThroughCandidates) {
  LocalControlPlane plane;
  // host() registers a device and sends a heartbeat, so the host has a code and password that a
  // viewer can connect with.
  auto host = plane.host("host@example.org");
  auto viewer = plane.account("viewer@example.org");

  auto opening = connect_session(viewer, host.code, host.password);
  ASSERT_TRUE(opening) << error_of(opening);
  EXPECT_EQ(opening->state, "connected");
  EXPECT_EQ(opening->permissions, (Permissions{false, true, true}));
  ASSERT_TRUE(is_key_text(opening->media_key));

  auto beat = send_heartbeat(host.client);
  ASSERT_TRUE(beat) << error_of(beat);
  // After the connect, the heartbeat lists this one session and names it as served, carrying the
  // same key and permissions the viewer got, so both sides hold the same media key.
  ASSERT_TRUE(beat->sessions && beat->served);
  ASSERT_EQ(beat->sessions->size(), 1u);
  EXPECT_EQ(beat->sessions->front().session_id, opening->session_id);
  EXPECT_EQ(beat->served->session_id, opening->session_id);
  EXPECT_EQ(beat->served->media_key, opening->media_key);
  EXPECT_EQ(beat->served->permissions, opening->permissions);

  const std::vector<Candidate> viewer_side{{"host", "127.0.0.1:40001"},
                                           {"srflx", "198.51.100.7:40001"}};
  const std::vector<Candidate> host_side{{"host", "127.0.0.1:40002"}};
  // Reading as one side returns the other side's published list, unchanged and in order.
  ASSERT_TRUE(publish_candidates(viewer, opening->session_id, SessionSide::viewer, viewer_side));
  ASSERT_TRUE(publish_candidates(host.client, opening->session_id, SessionSide::host, host_side));

  auto seen_by_host = read_session(host.client, opening->session_id, SessionSide::host);
  ASSERT_TRUE(seen_by_host) << error_of(seen_by_host);
  EXPECT_EQ(seen_by_host->remote_candidates, viewer_side);
  auto seen_by_viewer = read_session(viewer, opening->session_id, SessionSide::viewer);
  ASSERT_TRUE(seen_by_viewer) << error_of(seen_by_viewer);
  EXPECT_EQ(seen_by_viewer->state, "connected");
  EXPECT_EQ(seen_by_viewer->remote_candidates, host_side);
  EXPECT_EQ(seen_by_viewer->media_key, opening->media_key);

  // Each side may publish only as itself.
  EXPECT_FALSE(publish_candidates(viewer, opening->session_id, SessionSide::host, viewer_side));
}

TEST(Signalling, EmptyPasswordWaitsForAcceptAndRememberedViewerIsTrusted) {
  LocalControlPlane plane;
  auto host = plane.host("host@example.org");
  auto viewer = plane.account("viewer@example.org");

  // An empty password leaves the session pending, with no key, until the host accepts.
  auto opening = connect_session(viewer, host.code, "");
  ASSERT_TRUE(opening) << error_of(opening);
  EXPECT_EQ(opening->state, "pending");
  EXPECT_FALSE(opening->media_key);

  auto beat = send_heartbeat(host.client);
  ASSERT_TRUE(beat && beat->sessions);
  ASSERT_EQ(beat->sessions->size(), 1u);
  EXPECT_EQ(beat->sessions->front().state, "pending");
  // Nothing is served while the only session is still pending.
  EXPECT_FALSE(beat->served);
  // The viewer's id from the heartbeat is kept to check the trust record and to revoke it later.
  const std::string viewer_id = beat->sessions->front().viewer_user_id;
  EXPECT_FALSE(viewer_id.empty());

  // The host panel accepts with the device token alone.
  const ControlPlaneClient panel{host.client.base, "", host.client.device_token};
  // Accepting with remember set stores trust for this viewer, as the next heartbeat shows.
  ASSERT_TRUE(accept_session(panel, opening->session_id, /*remember=*/true));

  auto polled = read_session(viewer, opening->session_id, SessionSide::viewer);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->state, "connected");
  EXPECT_TRUE(is_key_text(polled->media_key));

  beat = send_heartbeat(host.client);
  ASSERT_TRUE(beat && beat->trust && beat->served);
  ASSERT_EQ(beat->trust->size(), 1u);
  EXPECT_EQ(beat->trust->front(), (TrustRecord{viewer_id, "viewer@example.org", true, true, true}));
  EXPECT_TRUE(beat->sessions->front().trusted);

  // Once that session is over, the remembered viewer gets in without a password.
  plane.advance(12'000);  // past the viewer silence and the slack for stored times
  // The clock moved 12 s, which is past the default 5 s host silence. Without this heartbeat the
  // host would not be online for the next connect.
  ASSERT_TRUE(send_heartbeat(host.client));
  // Now trusted, the same viewer connects at once with an empty password.
  auto again = connect_session(viewer, host.code, "");
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(again->state, "connected");
  EXPECT_TRUE(is_key_text(again->media_key));

  // Forgotten, the viewer is back to asking.
  ASSERT_TRUE(revoke_trust(panel, viewer_id));
  // After the revoke, the heartbeat's trust list is empty.
  beat = send_heartbeat(host.client);
  ASSERT_TRUE(beat && beat->trust);
  EXPECT_TRUE(beat->trust->empty());
}

TEST(Signalling, RefusedAndEndedSessionsAreReported) {
  // With pending_ms at 1 s, an unanswered request expires after the 1.5 s advance. Where the clock
  // cannot be moved, the test skips at that advance.
  server::ServerConfig config;
  config.timings.pending_ms = 1'000;
  LocalControlPlane plane(config);
  auto host = plane.host("host@example.org");
  auto viewer = plane.account("viewer@example.org");

  auto wrong = connect_session(viewer, host.code, "not-the-password");
  ASSERT_FALSE(wrong);
  // A wrong password gives no session, only an error whose text holds status code 403.
  EXPECT_NE(wrong.error().message.find("status code 403"), std::string::npos);

  auto unanswered = connect_session(viewer, host.code, "");
  ASSERT_TRUE(unanswered);
  plane.advance(1'500);
  auto denied = read_session(viewer, unanswered->session_id, SessionSide::viewer);
  ASSERT_TRUE(denied);
  // Left unanswered past pending_ms, the session reads as denied.
  EXPECT_EQ(denied->state, "denied");

  // The host beats again before the password connect, so that connect finds it online and connects
  // at once.
  ASSERT_TRUE(send_heartbeat(host.client));
  auto served = connect_session(viewer, host.code, host.password);
  ASSERT_TRUE(served) << error_of(served);
  plane.advance(7'000);  // the host falls silent (past the slack for stored times)
  auto ended = read_session(viewer, served->session_id, SessionSide::viewer);
  ASSERT_TRUE(ended);
  // With the host silent, the session reads as ended and no longer carries a key.
  EXPECT_EQ(ended->state, "ended");
  EXPECT_FALSE(ended->media_key);
}

TEST(Signalling, ConnectAnswerWithoutSessionIsNoSession) {
  TestServer server;
  server.on([](const SeenRequest&) { return Answer{200, R"({"state":"pending"})"}; });
  // The answer has a state but no session_id, which makes it an error. The recorded request
  // carries the device code and password as its body and no device token, even though the client
  // holds one.
  auto opening = connect_session({server.base(), "T", "D"}, "123 456 789", "pw");
  ASSERT_FALSE(opening);
  EXPECT_EQ(opening.error().message, "no session");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0].body), (json{{"device_code", "123 456 789"}, {"password", "pw"}}));
  EXPECT_FALSE(seen[0].has_header("X-Device-Token"));

  // A session_id alone is enough to count as a session.
  server.on([](const SeenRequest&) { return Answer{200, R"({"session_id":"s1"})"}; });
  opening = connect_session({server.base(), "T", "D"}, "1", "pw");
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->state, "pending");  // a missing state still means waiting
}

TEST(Signalling, HeartbeatServesTheFirstConnectedSessionAndSkipsMalformedElements) {
  TestServer server;
  server.on([](const SeenRequest&) {
    return Answer{200, R"({
      "sessions": [
        {"session_id": "p", "state": "pending"},
        {"state": "connected"},
        {"session_id": "a", "state": "connected", "view_only": true, "clipboard": 1,
         "files": true, "media_key": "ab"},
        {"session_id": "b", "state": "connected", "clipboard": true},
        "junk"
      ],
      "trust": [{"viewer_user_id": "u1"}, {"viewer_email": "x"},
                {"viewer_user_id": "u2", "allow_files": false, "allow_control": "no"}]
    })"};
  });
  auto beat = send_heartbeat({server.base(), "", "D"});
  ASSERT_TRUE(beat) << error_of(beat);
  ASSERT_TRUE(beat->sessions && beat->trust && beat->served);
  // The id-less connected element is still the first connected one: the host
  // serves it with an empty id (and therefore exchanges no candidates).
  EXPECT_EQ(beat->served->session_id, "");
  // Elements without a session_id, and elements that are not objects, are left out of the list. A
  // flag that is not a boolean, such as clipboard:1, reads as false.
  ASSERT_EQ(beat->sessions->size(), 3u);
  EXPECT_EQ(beat->sessions->at(0), (SessionRecord{"p", "pending", false, false, false, false, ""}));
  EXPECT_EQ(beat->sessions->at(1), (SessionRecord{"a", "connected", true, false, true, false, ""}));
  // Trust elements without viewer_user_id are dropped. allow_files false is kept, while
  // allow_control "no" is not a boolean and reads as true, like a missing flag.
  EXPECT_EQ(*beat->trust, (std::vector<TrustRecord>{{"u1", "", true, true, true},
                                                    {"u2", "", true, true, false}}));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Device-Token"), "D");
  // The heartbeat goes with the device token and an empty body.
  EXPECT_TRUE(seen[0].body.empty());

  struct Case {
    const char* name;
    const char* body;
    bool sessions, trust, served;
  };
  // Sessions are absent when they are missing or not an array, and then trust is absent too, even
  // when it is a valid array. An empty sessions array is present but serves nothing, and a trust
  // value of 3 is absent.
  const Case cases[] = {
      {"sessions not an array", R"({"sessions": {}, "trust": []})", false, false, false},
      {"no sessions at all", R"({"trust": []})", false, false, false},
      {"empty sessions", R"({"sessions": [], "trust": 3})", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on([&](const SeenRequest&) { return Answer{200, c.body}; });
    auto other = send_heartbeat({server.base(), "", "D"});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->sessions.has_value(), c.sessions);
    EXPECT_EQ(other->trust.has_value(), c.trust);
    EXPECT_EQ(other->served.has_value(), c.served);
  }
}

TEST(Signalling, CandidateListsSkipMalformedElements) {
  const json list = json::parse(R"([
    {"kind": "host", "addr": "127.0.0.1:1"}, {"kind": "srflx", "addr": 5},
    {"addr": "1.2.3.4:5"}, [1], {"kind": "relay", "addr": "192.0.2.1:9", "extra": true}])");
  // An element needs both kind and addr as strings. Extra keys are ignored, and a non-array list
  // gives an empty result.
  EXPECT_EQ(parse_candidates(list),
            (std::vector<Candidate>{{"host", "127.0.0.1:1"}, {"relay", "192.0.2.1:9"}}));
  EXPECT_TRUE(parse_candidates(json::object()).empty());
}

TEST(Signalling, SidesUseTheirOwnCredentials) {
  TestServer server;
  server.on([](const SeenRequest&) {
    return Answer{200, R"({"state": "connected", "host_candidates": "none",
                           "viewer_candidates": [{"kind": "host", "addr": "127.0.0.1:7"}]})"};
  });
  // The client holds both the bearer T and the device token D, so each call shows which credential
  // it picks.
  const ControlPlaneClient client{server.base(), "T", "D"};
  auto as_viewer = read_session(client, "s1", SessionSide::viewer);
  auto as_host = read_session(client, "s1", SessionSide::host);
  ASSERT_TRUE(as_viewer && as_host);
  // As viewer it reads host_candidates, a string here, so the list is empty. As host it reads
  // viewer_candidates.
  EXPECT_TRUE(as_viewer->remote_candidates.empty());
  EXPECT_EQ(as_host->remote_candidates, (std::vector<Candidate>{{"host", "127.0.0.1:7"}}));
  ASSERT_TRUE(publish_candidates(client, "s1", SessionSide::viewer, {{"host", "127.0.0.1:8"}}));
  // The host panel's requests go as the device even when the PC is logged in.
  ASSERT_TRUE(accept_session(client, "s1", false));
  ASSERT_TRUE(revoke_trust(client, "u1"));
  // An id that reads as a path of its own stays one segment of the session's path.
  const std::string odd_id = "../../host/heartbeat?x=1#f";
  ASSERT_TRUE(read_session(client, odd_id, SessionSide::host));
  ASSERT_TRUE(end_session(client, "s1", SessionSide::viewer));
  ASSERT_TRUE(end_session(client, "s1", SessionSide::host, kKeyExchangeFailed));

  const auto seen = server.seen();
  // Eight requests, one for each call above, in the order they were made.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].path, "/api/v1/sessions/s1");
  // Reading as viewer sends no device token; reading as host sends it.
  EXPECT_FALSE(seen[0].has_header("X-Device-Token"));
  EXPECT_EQ(seen[1].header("X-Device-Token"), "D");
  EXPECT_EQ(seen[2].path, "/api/v1/sessions/s1/candidates");
  EXPECT_EQ(json::parse(seen[2].body),
            (json{{"role", "viewer"},
                  {"candidates", json::array({{{"kind", "host"}, {"addr", "127.0.0.1:8"}}})}}));
  EXPECT_EQ(seen[3].path, "/api/v1/sessions/s1/accept");
  EXPECT_FALSE(seen[3].has_header("Authorization"));
  // All three allow flags go as true, and remember goes as passed.
  EXPECT_EQ(json::parse(seen[3].body), (json{{"remember", false},
                                             {"allow_control", true},
                                             {"allow_clipboard", true},
                                             {"allow_files", true}}));
  EXPECT_EQ(seen[4].path, "/api/v1/host/trust/revoke");
  EXPECT_FALSE(seen[4].has_header("Authorization"));
  EXPECT_EQ(seen[4].header("X-Device-Token"), "D");
  EXPECT_EQ(seen[5].method, "GET");
  EXPECT_EQ(seen[5].path, "/api/v1/sessions/" + odd_id);
  EXPECT_EQ(seen[6].path, "/api/v1/sessions/s1/end");
  EXPECT_EQ(seen[6].header("Authorization"), "Bearer T");
  EXPECT_FALSE(seen[6].has_header("X-Device-Token"));
  // The viewer's end carries the bearer and an empty object. The host's end carries the device
  // token alone, and kKeyExchangeFailed becomes the reason key_exchange_failed.
  EXPECT_EQ(json::parse(seen[6].body), json::object());
  EXPECT_EQ(seen[7].path, "/api/v1/sessions/s1/end");
  EXPECT_FALSE(seen[7].has_header("Authorization"));
  EXPECT_EQ(seen[7].header("X-Device-Token"), "D");
  EXPECT_EQ(json::parse(seen[7].body), (json{{"reason", "key_exchange_failed"}}));
}

// Either side ends a session it is part of, more than once if need be; a stranger
// cannot, and the session goes on.
TEST(Signalling, EitherSideEndsItsSession) {
  LocalControlPlane plane;
  auto host = plane.host("host@example.org");
  auto viewer = plane.account("viewer@example.org");
  // The stranger has an account but never takes part in a session.
  auto stranger = plane.account("stranger@example.org");
  struct Case {
    const char* who;
    // A reference to a client declared above, which outlives the loop.
    const ControlPlaneClient& client;
    SessionSide side;
  };
  for (const Case& c : {Case{"viewer", viewer, SessionSide::viewer},
                        Case{"host", host.client, SessionSide::host}}) {
    SCOPED_TRACE(c.who);
    // Each case opens a new session, because the previous case ended its own.
    auto opening = connect_session(viewer, host.code, host.password);
    ASSERT_TRUE(opening) << error_of(opening);
    auto refused = end_session(stranger, opening->session_id, SessionSide::viewer);
    ASSERT_FALSE(refused);
    // The stranger's end is refused with 404, and the session stays connected.
    EXPECT_NE(refused.error().message.find("status code 404"), std::string::npos);
    EXPECT_EQ(read_session(viewer, opening->session_id, SessionSide::viewer)->state, "connected");

    ASSERT_TRUE(end_session(c.client, opening->session_id, c.side));
    EXPECT_EQ(read_session(viewer, opening->session_id, SessionSide::viewer)->state, "ended");
    // Ending an already ended session succeeds again.
    EXPECT_TRUE(end_session(c.client, opening->session_id, c.side));
  }
}

}  // namespace
}  // namespace vx
