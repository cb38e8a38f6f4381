// The relay end to end: velantrix-diag turn against coturn, TURN credentials
// minted by velantrix-control, and two session sides behind NATs in network
// namespaces reaching each other through the relay (or directly, where they can).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lab_files.hpp"
#include "nat_lab.hpp"
#include "piped_process.hpp"
#include "relay_lab.hpp"
#include "vx/control/account.hpp"
#include "vx/control/ice.hpp"
#include "vx/net/turn_relay.hpp"

namespace vx::diag {
namespace {

using namespace std::chrono_literals;
using testing::PipedProcess;

// velantrix-control with TURN credentials minted under secret; base() once it
// listens. argv_prefix runs it elsewhere (inside a namespace).
class ControlPlane {
 public:
  // Builds argv as argv_prefix first (so the control binary runs as an argument of the prefix,
  // e.g. inside a namespace), then its own flags, then extra. Blocks up to 20 s for the listening
  // line. On failure base_ stays empty and a non-fatal failure carrying the stderr file is
  // recorded, so callers must check base().empty().
  ControlPlane(const std::filesystem::path& dir, const std::string& listen,
               const std::string& turn_url, const std::string& secret,
               std::vector<std::string> argv_prefix = {}, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = std::move(argv_prefix);
    const std::vector<std::string> own = {VX_CONTROL_BIN,
                                          "--listen",
                                          listen,
                                          "--db",
                                          "sqlite:" + (dir / "control.db").string(),
                                          "--access-log",
                                          "off",
                                          "--argon2-ops",
                                          "1",
                                          "--argon2-mem-kib",
                                          "8192",
                                          "--turn-url",
                                          turn_url,
                                          "--turn-secret-file",
                                          testing::secret_file(dir, secret).string()};
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<PipedProcess>(argv, dir / "control.err");
    auto line = process_->read_line_starting({"velantrix-control: listening on "}, 20s);
    if (line) {
      base_ = "http://" + line->substr(line->rfind(' ') + 1);
    } else {
      // ADD_FAILURE rather than an assertion, because a constructor cannot end the test; the
      // caller asserts on base() instead.
      ADD_FAILURE() << "control plane did not start: " << testing::slurp(dir / "control.err");
    }
  }
  const std::string& base() const { return base_; }

 private:
  // Held for the object's lifetime so the control plane stays up as long as this ControlPlane
  // does.
  std::unique_ptr<PipedProcess> process_;
  std::string base_;
};

// status stays -1 when the process did not exit within run_diag's wait.
struct DiagRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the diag binary with args, sending stdout and stderr to files in a fresh temporary
// directory. Waits up to 10 s for it to exit; if it has not, status is -1. Both files are read
// only after the wait.
DiagRun run_diag(const std::vector<std::string>& args) {
  testing::TempDir dir;
  std::vector<std::string> argv = {VX_DIAG_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  PipedProcess diag(argv, dir.path / "err", dir.path / "out");
  DiagRun run;
  run.status = diag.wait_exit(10s).value_or(-1);
  run.out = testing::slurp(dir.path / "out");
  run.err = testing::slurp(dir.path / "err");
  return run;
}

// Needs VX_TEST_TURN (a host:port) and skips without it. A good allocation must exit 0 and print
// the relayed, lifetime and released lines. Each failure case must exit 1 with exactly the
// expected stderr.
TEST(DiagTurn, AllocatesReportsAndReleases) {
  const char* server = std::getenv("VX_TEST_TURN");
  if (!server) {
    GTEST_SKIP() << "VX_TEST_TURN is not set (scripts/test starts coturn)";
  }
  const std::string url = fmt::format("turn:{}", server);
  auto ok = run_diag({"turn", url, "u", "p"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The regex has no multiline flag, so ^ matches only at the start of the output: "relayed" must
  // be the first line printed.
  EXPECT_TRUE(std::regex_search(ok.out, std::regex(R"(^relayed 127\.0\.0\.1:\d+\n)"))) << ok.out;
  // The newlines on both sides pin a whole line that is not the first.
  EXPECT_NE(ok.out.find("\nlifetime 600 s\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("\nreleased\n"), std::string::npos) << ok.out;

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // In order: a wrong password against the real server, a loopback port where the exchange times
  // out, and a URL with a scheme but no host. Expected texts include the newline that run_turn
  // adds after display().
  const Case failures[] = {
      {{"turn", url, "u", "wrong"}, "stun: allocate 0x0113\n"},
      {{"turn", "turn:127.0.0.1:9", "u", "p"}, "stun: turn timeout\n"},
      {{"turn", "turns:", "u", "p"}, "stun: bad turn url\n"},
  };
  for (const auto& c : failures) {
    auto run = run_diag(c.args);
    // args[1] is the URL, naming the case that failed.
    EXPECT_EQ(run.status, 1) << c.args[1];
    EXPECT_EQ(run.err, c.error) << c.args[1];
  }
}

// Needs a TURN server sharing a secret with the control plane and skips otherwise. An anonymous
// ICE request must yield no usable TURN. A signed-in user's credentials must allocate an IPv4
// relay, and the same user with another password must be refused.
TEST(RestCredentials, MintedByTheControlPlaneAllocate) {
  const char* server = std::getenv("VX_TEST_TURN_REST");
  const char* secret = std::getenv("VX_TEST_TURN_SECRET");
  if (!server || !secret) {
    GTEST_SKIP() << "VX_TEST_TURN_REST and VX_TEST_TURN_SECRET are not set";
  }
  crypto_init();
  testing::TempDir dir;
  ControlPlane control(dir.path, "127.0.0.1:0", fmt::format("turn:{}", server), secret);
  // Fatal here: everything below needs the control plane's address.
  ASSERT_FALSE(control.base().empty());

  // Only a signed-in user gets relay credentials.
  EXPECT_FALSE(request_ice_servers({control.base(), "", ""}).value().turn_usable());
  ControlPlaneClient client{control.base(), "", ""};
  ASSERT_TRUE(log_in_or_register(client, "rest@example.net", "relay-test-password"));
  auto servers = request_ice_servers(client);
  ASSERT_TRUE(servers) << servers.error().message;
  ASSERT_TRUE(servers->turn_usable());

  auto endpoint = net::UdpEndpoint::bind_media();
  ASSERT_TRUE(endpoint);
  auto relay = net::allocate_turn_relay(*endpoint, *servers->turn_url, *servers->turn_user,
                                        *servers->turn_pass, net::kTurnExchangeTimeout);
  ASSERT_TRUE(relay) << relay.error().display();
  EXPECT_TRUE((*relay)->allocation().relayed.is_ipv4());

  // A second socket, so the forged request comes from a transport address that holds no allocation
  // yet.
  auto other_endpoint = net::UdpEndpoint::bind_media();
  ASSERT_TRUE(other_endpoint);
  auto forged = net::allocate_turn_relay(*other_endpoint, *servers->turn_url, *servers->turn_user,
                                         "not-the-minted-password", net::kTurnExchangeTimeout);
  ASSERT_FALSE(forged);
  // The same text the diag command prints for a wrong password, without its newline.
  EXPECT_EQ(forged.error().display(), "stun: allocate 0x0113");
}

// What one side reported.
struct Outcome {
  // Filled from a "done KIND READY_MS FIRST_MS RECEIVED" line. Without one the defaults stay, and
  // the expectations on kind and received fail.
  std::string kind;
  long ready_ms = -1;
  long first_ms = -1;
  int received = 0;
};

// Parameterised by the NAT both sides sit behind; instantiated below for symmetric and cone.
class NatRelay : public ::testing::TestWithParam<testing::NatKind> {};

// Skips when the lab could not be built, with why_not as the reason. The control plane runs in the
// public namespace on port 9080, with TURN and STUN on 3478. Both peers must gather relay and
// srflx candidates and then exchange datagrams under a shared key: over the relay behind symmetric
// NATs, directly behind cone NATs.
TEST_P(NatRelay, SidesBehindNatsExchangeSealedDatagrams) {
  testing::RelayLab relay;
  std::string why_not;
  // A fatal failure inside start_relay_lab ends this test too. A lab left empty without one means
  // skip.
  ASSERT_NO_FATAL_FAILURE(testing::start_relay_lab(GetParam(), relay, why_not));
  if (!relay.lab) {
    GTEST_SKIP() << why_not;
  }
  crypto_init();
  auto& lab = relay.lab;
  const auto& dir = relay.dir;
  const std::string& secret = relay.secret;
  const std::string public_ip = testing::kPublicAddress;

  // lab->inside("pub", {}) is the prefix that runs the control plane in the public namespace.
  // --stun adds the STUN server whose reflexive answer the gather check expects.
  ControlPlane control(dir.path, public_ip + ":9080", fmt::format("turn:{}:3478", public_ip),
                       secret, lab->inside("pub", {}),
                       {"--stun", fmt::format("stun:{}:3478", public_ip)});
  ASSERT_FALSE(control.base().empty());

  // What support would run on a PC behind the NAT: the ICE list from the control
  // plane, whose STUN server sees the router's public side.
  {
    testing::TempDir out;
    PipedProcess diag(lab->inside("ha", {VX_DIAG_BIN, "gather", "--server", control.base()}),
                      out.path / "err", out.path / "out");
    ASSERT_EQ(diag.wait_exit(10s).value_or(-1), 0) << testing::slurp(out.path / "err");
    const std::string printed = testing::slurp(out.path / "out");
    fmt::print("{}", printed);
    // The host candidate is ha's private address; the srflx one is the router's public side.
    EXPECT_NE(printed.find("  host   10.200.11.2:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  srflx  10.200.1.2:"), std::string::npos) << printed;
  }

  // Each peer runs in its own namespace (ha, hb) and signs in as its own user; stderr goes to
  // files shown on failure.
  PipedProcess host(
      lab->inside("ha", {VX_RELAY_PEER_BIN, "host", control.base(), "host@example.net"}),
      dir.path / "host.err");
  PipedProcess viewer(
      lab->inside("hb", {VX_RELAY_PEER_BIN, "viewer", control.base(), "viewer@example.net"}),
      dir.path / "viewer.err");
  // Each side prints one line, either "candidates " with its list or "fail " with a reason, within
  // 20 s.
  auto host_candidates = host.read_line_starting({"candidates ", "fail "}, 20s);
  auto viewer_candidates = viewer.read_line_starting({"candidates ", "fail "}, 20s);
  ASSERT_TRUE(host_candidates && host_candidates->starts_with("candidates "))
      << host_candidates.value_or("nothing") << testing::slurp(dir.path / "host.err");
  ASSERT_TRUE(viewer_candidates && viewer_candidates->starts_with("candidates "))
      << viewer_candidates.value_or("nothing") << testing::slurp(dir.path / "viewer.err");
  fmt::print("host   {}\nviewer {}\n", *host_candidates, *viewer_candidates);
  // Both kinds are required on both sides whatever the NAT, so relay gathering is checked behind
  // cone NATs too.
  for (const auto* list : {&*host_candidates, &*viewer_candidates}) {
    EXPECT_NE(list->find(R"("kind":"relay")"), std::string::npos) << "no relay gathered: " << *list;
    EXPECT_NE(list->find(R"("kind":"srflx")"), std::string::npos) << "no srflx gathered: " << *list;
  }

  // Both sides get the same key. Then each gets the other's list: substr(11) drops "candidates "
  // (10 letters and a space) and keeps the list.
  const std::string key = testing::random_hex(32);
  host.write_line("key " + key);
  viewer.write_line("key " + key);
  host.write_line("remote " + viewer_candidates->substr(11));
  viewer.write_line("remote " + host_candidates->substr(11));

  // Waits up to 20 s for "done " or "fail ". substr(5) drops "done " before the four fields are
  // read. On failure it prints the lines skipped while waiting.
  auto outcome_of = [&](PipedProcess& side, const char* name) {
    Outcome outcome;
    auto done = side.read_line_starting({"done ", "fail "}, 20s);
    EXPECT_TRUE(done && done->starts_with("done "))
        << name << ": " << done.value_or("nothing") << "\n"
        << fmt::format("{}", fmt::join(side.skipped(), "\n"));
    if (done && done->starts_with("done ")) {
      std::istringstream fields(done->substr(5));
      fields >> outcome.kind >> outcome.ready_ms >> outcome.first_ms >> outcome.received;
    }
    return outcome;
  };
  const Outcome host_outcome = outcome_of(host, "host");
  const Outcome viewer_outcome = outcome_of(viewer, "viewer");
  // Behind symmetric NATs the path must be the relay, ready no earlier than 1200 ms. Behind cone
  // NATs it must be direct. Both sides must receive at least 10 datagrams.
  const bool symmetric = GetParam() == testing::NatKind::symmetric;
  for (const auto& [name, o] :
       {std::pair{"host", host_outcome}, std::pair{"viewer", viewer_outcome}}) {
    fmt::print("{:<6} path {}, route ready after {} ms, first datagram after {} ms, {} received\n",
               name, o.kind, o.ready_ms, o.first_ms, o.received);
    EXPECT_EQ(o.kind, symmetric ? "relay" : "direct") << name;
    EXPECT_GE(o.received, 10) << name;
    if (symmetric) {
      EXPECT_GE(o.ready_ms, 1200) << name << ": the relay may take over only after 1.2 s";
    }
  }
}

// The name generator yields the suffixes Symmetric and Cone for the two instances.
INSTANTIATE_TEST_SUITE_P(Nat, NatRelay,
                         ::testing::Values(testing::NatKind::symmetric, testing::NatKind::cone),
                         [](const auto& info) {
                           return info.param == testing::NatKind::symmetric ? "Symmetric" : "Cone";
                         });

}  // namespace
}  // namespace vx::diag
