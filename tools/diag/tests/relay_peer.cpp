// One side of a session for the relay tests, meant to run inside a network
// namespace: it logs in to the control plane, gathers its candidates with the ICE
// list the control plane gives (TURN credentials minted there), then drives a
// SessionPath as a session loop would, with the media key and the other side's
// candidates handed over by the test.
//
// usage: vx_relay_peer host|viewer CONTROL_BASE EMAIL
// standard input:  "key HEX" then "remote JSON-CANDIDATES"
// standard output: "candidates JSON-CANDIDATES", "ready MS", then
//                  "done KIND READY_MS FIRST_MS RECEIVED" or "fail TEXT"
// Times are milliseconds since the other side's candidates arrived.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vx/control/account.hpp"
#include "vx/control/ice.hpp"
#include "vx/core/random.hpp"
#include "vx/net/gather.hpp"
#include "vx/net/seal.hpp"
#include "vx/net/turn_relay.hpp"
#include "vx/runtime/session_path.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRunLimit = 15s;
constexpr auto kSendEvery = 50ms;
constexpr int kEnough = 10;
// Keep serving this long after receiving enough, so the other side gets its share.
constexpr auto kLinger = 1500ms;

int fail(const std::string& why) {
  fmt::print("fail {}\n", why);
  std::fflush(stdout);
  return 1;
}

nlohmann::json to_json(const std::vector<vx::Candidate>& candidates) {
  auto list = nlohmann::json::array();
  for (const auto& c : candidates) {
    list.push_back({{"kind", c.kind}, {"addr", c.addr}});
  }
  return list;
}

std::optional<std::string> read_field(const std::string& name) {
  std::string line;
  if (!std::getline(std::cin, line) || !line.starts_with(name + " ")) {
    return std::nullopt;
  }
  return line.substr(name.size() + 1);
}

std::optional<std::vector<vx::Candidate>> read_remote() {
  auto text = read_field("remote");
  if (!text) {
    return std::nullopt;
  }
  std::vector<vx::Candidate> remote;
  try {
    for (const auto& c : nlohmann::json::parse(*text)) {
      remote.push_back({c.at("kind").get<std::string>(), c.at("addr").get<std::string>()});
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return remote;
}

long long ms_since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
}

const char* kind_name(vx::runtime::PathKind kind) {
  switch (kind) {
    case vx::runtime::PathKind::Direct:
      return "direct";
    case vx::runtime::PathKind::Relay:
      return "relay";
    case vx::runtime::PathKind::None:
      break;
  }
  return "none";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return fail("usage: vx_relay_peer host|viewer CONTROL_BASE EMAIL");
  }
  vx::crypto_init();
  const bool host = std::string(argv[1]) == "host";
  vx::ControlPlaneClient client{argv[2], "", ""};
  if (auto in = vx::log_in_or_register(client, argv[3], "relay-test-password"); !in) {
    return fail("login: " + in.error().message);
  }
  auto servers = vx::request_ice_servers(client);
  if (!servers) {
    return fail("ice: " + servers.error().message);
  }
  auto endpoint = vx::net::UdpEndpoint::bind_media();
  if (!endpoint) {
    return fail(endpoint.error().display());
  }
  auto gathered = vx::net::gather_candidates(
      *endpoint, *servers, vx::net::turn_relay_allocator([](const vx::net::NetError& error) {
        fmt::print("note relay not allocated: {}\n", error.display());
      }));
  fmt::print("candidates {}\n", to_json(gathered.candidates).dump());
  std::fflush(stdout);

  auto key_text = read_field("key");
  auto key =
      key_text ? vx::net::parse_media_key(*key_text) : vx::net::NetResult<vx::net::MediaKey>{};
  auto remote = read_remote();
  if (!key_text || !key || !remote) {
    return fail("expected \"key HEX\" and \"remote JSON\" on standard input");
  }

  std::atomic<vx::runtime::PathKind> published{vx::runtime::PathKind::None};
  vx::runtime::SessionPath path(host ? vx::runtime::PathRole::host : vx::runtime::PathRole::viewer,
                                std::move(*endpoint), std::move(gathered), published);
  (void)path.endpoint().set_recv_timeout(2ms);
  path.begin_session("relay-test");
  path.set_key(*key);
  const auto start = Clock::now();
  path.set_remote_candidates(std::move(*remote), start);

  // The host signals at its heartbeat pace, the viewer at its poll pace.
  const auto signal_every = host ? 400ms : 300ms;
  auto next_signal = start;
  auto next_send = start;
  std::optional<Clock::time_point> ready_at, first_at, enough_at;
  int received = 0;
  int sent = 0;
  for (auto now = start; now - start < kRunLimit; now = Clock::now()) {
    if (now >= next_signal) {
      path.on_signal(now);
      next_signal += signal_every;
    }
    path.maintain(now);
    for (auto got = path.receive(now); got.arrived; got = path.receive(Clock::now())) {
      if (got.message &&
          got.message->kind == static_cast<std::uint8_t>(vx::net::MessageKind::Clipboard)) {
        first_at = first_at.value_or(Clock::now());
        ++received;
      }
    }
    if (!ready_at && path.route_ready(now)) {
      ready_at = now;
      fmt::print("ready {}\n", ms_since(start, now));
      std::fflush(stdout);
    }
    if (ready_at && now >= next_send) {
      const std::string text = fmt::format("{} {}", argv[1], sent++);
      (void)path.send(vx::net::MessageKind::Clipboard,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      next_send += kSendEvery;
    }
    if (received >= kEnough && !enough_at) {
      enough_at = now;
    }
    if (enough_at && now - *enough_at >= kLinger) {
      fmt::print("done {} {} {} {}\n", kind_name(path.kind()), ms_since(start, *ready_at),
                 ms_since(start, *first_at), received);
      std::fflush(stdout);
      return 0;
    }
  }
  return fail(fmt::format("no exchange within {} s: route {}, kind {}, received {}",
                          kRunLimit.count(), ready_at ? "ready" : "not ready",
                          kind_name(path.kind()), received));
}
