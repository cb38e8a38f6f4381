// velantrix-bench kex: what the exchange that upgrades a session's key costs in
// CPU: each side's CPace work (generator, scalar, two ristretto255 scalar
// multiplications, ISK, confirmation tags, key derivation), in one thread and
// without the network, which the e2e sub-command adds.
#include <fmt/format.h>

#include <string>

#include "bench.hpp"
#include "figures.hpp"
#include "vx/net/cpace.hpp"
#include "vx/net/key_exchange.hpp"

namespace vx::bench {
namespace {

using namespace vx::net::cpace;

Bytes text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Round {
  double viewer_us = 0;  // share, then the reply's check and the keys
  double host_us = 0;    // share, ISK, tag and keys, then the confirm's check
};

Round one_round() {
  const std::string password = "7QX4-M2KD";
  const auto ci = lv_cat({text("velantrix viewer"), text("velantrix host")});
  const auto sid = text("0f8c2d1e-5b6a-4c3d-9e8f-7a6b5c4d3e2f");
  const auto viewer_ad = net::key_exchange_ad(0);
  const auto host_ad = net::key_exchange_ad(0);
  Round r;

  auto t = Clock::now();
  auto viewer = Party::start(Role::initiator, text(password), ci, sid, viewer_ad);
  r.viewer_us += ms(Clock::now() - t) * 1000;

  t = Clock::now();
  auto host = Party::start(Role::responder, text(password), ci, sid, host_ad);
  bool ok = host.finish(viewer.share(), viewer_ad).has_value();
  const auto host_keys = session_secrets(host.isk());
  r.host_us += ms(Clock::now() - t) * 1000;

  t = Clock::now();
  ok = ok && viewer.finish(host.share(), host_ad).has_value() && viewer.is_peer_tag(host.own_tag());
  const auto viewer_keys = session_secrets(viewer.isk());
  r.viewer_us += ms(Clock::now() - t) * 1000;

  t = Clock::now();
  ok = ok && host.is_peer_tag(viewer.own_tag());
  r.host_us += ms(Clock::now() - t) * 1000;

  if (!ok || host_keys.short_code != viewer_keys.short_code) {
    fmt::print(stderr, "kex: the two sides did not agree\n");
  }
  return r;
}

int run(std::span<const std::string_view> args) {
  int rounds = 500;
  if (args.size() == 2 && args[0] == "--rounds") {
    if (!parse_number(args[1], rounds) || rounds < 1) rounds = -1;
  } else if (!args.empty()) {
    rounds = -1;
  }
  if (rounds < 1) {
    fmt::print(stderr, "usage: velantrix-bench kex [--rounds N]\n");
    return 2;
  }
  (void)one_round();  // first-use set-up (libsodium, tables) stays out of the figures
  std::vector<double> viewer, host, both;
  const double cpu_start = thread_cpu_seconds();
  for (int i = 0; i < rounds; ++i) {
    const Round r = one_round();
    viewer.push_back(r.viewer_us);
    host.push_back(r.host_us);
    both.push_back(r.viewer_us + r.host_us);
  }
  const double cpu_us = (thread_cpu_seconds() - cpu_start) / rounds * 1e6;
  const Spread v(viewer), h(host), b(both);
  fmt::print("kex CPACE-RISTR255-SHA512, {} handshakes in one thread\n", rounds);
  fmt::print("  viewer side: p50 {:.0f} us, p99 {:.0f} us\n", v.at(0.5), v.at(0.99));
  fmt::print("  host side:   p50 {:.0f} us, p99 {:.0f} us\n", h.at(0.5), h.at(0.99));
  fmt::print("  both sides:  p50 {:.0f} us, p99 {:.0f} us; thread CPU {:.0f} us per handshake\n",
             b.at(0.5), b.at(0.99), cpu_us);
  return 0;
}

VX_BENCH("kex", "kex [--rounds N]   CPU cost of the session key exchange", run);

}  // namespace
}  // namespace vx::bench
