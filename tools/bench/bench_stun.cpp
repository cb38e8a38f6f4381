// velantrix-bench stun: how long a STUN Binding round trip takes from the media
// socket, and how closely the socket's receive time-outs are kept.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <vector>

#include "bench.hpp"
#include "figures.hpp"
#include "vx/net/stun.hpp"

namespace {

using vx::bench::Clock;
using vx::bench::ms_since;

void print_spread(const char* what, std::vector<double> ms) {
  const vx::bench::Spread s(std::move(ms));
  // Spread takes the samples by value, so an empty vector, such as when every STUN exchange
  // failed, prints this line instead of figures.
  if (s.empty()) {
    fmt::print("{}: no samples\n", what);
    return;
  }
  // The output labels at(0.5) as the median and at(0.95) as p95; min, max and the count come from
  // the same set.
  fmt::print("{}: n={} min {:.3f} ms, median {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms\n", what,
             s.size(), s.min(), s.at(0.5), s.at(0.95), s.max());
}

// Each exchange is timed from just before the call with a 400 ms limit. Only successful exchanges
// enter the spread; failures are only counted, so a lossy path shows a small n rather than 400 ms
// outliers.
void bench_round_trips(vx::net::UdpEndpoint& endpoint, const vx::net::SocketAddress& server,
                       int count) {
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto mapped = vx::net::stun_binding(endpoint, server, std::chrono::milliseconds(400));
    if (mapped) {
      ms.push_back(ms_since(start));
    } else {
      ++failures;
    }
  }
  print_spread("binding round trip", ms);
  fmt::print("failed exchanges: {}\n", failures);
}

// Nothing arrives on a fresh socket, so every receive runs its time-out out.
void bench_timeouts(vx::net::UdpEndpoint& endpoint) {
  std::array<std::uint8_t, 64> buffer{};
  // The receive time-out is set anew for each wait. Its result is ignored, so a refused setting
  // shows only as figures far from the asked wait.
  for (int wait_ms : {2, 10, 400}) {
    (void)endpoint.set_recv_timeout(std::chrono::milliseconds(wait_ms));
    std::vector<double> ms;
    // Short waits take 50 samples and the 400 ms wait takes 5, so that case costs about 2 s
    // instead of 20 s.
    for (int i = 0; i < (wait_ms < 100 ? 50 : 5); ++i) {
      const auto start = Clock::now();
      (void)endpoint.recv_from(buffer);
      ms.push_back(ms_since(start));
    }
    print_spread(fmt::format("receive time-out {} ms", wait_ms).c_str(), ms);
  }
}

// The media socket is bound and its buffer sizes are printed before anything else. Round trips run
// only when an address is given. The time-out part always runs on the same socket.
int run(std::span<const std::string_view> args) {
  auto endpoint = vx::net::UdpEndpoint::bind_media();
  if (!endpoint) {
    fmt::print(stderr, "{}\n", endpoint.error().display());
    return 1;
  }
  const auto sizes = endpoint->buffer_sizes();
  fmt::print("media socket buffers: receive {} bytes, send {} bytes\n", sizes.receive, sizes.send);
  if (!args.empty()) {
    auto server = vx::net::SocketAddress::parse(args[0]);
    int count = 200;
    if (args.size() > 1) {
      // from_chars leaves count at 200 when the argument does not start with digits.
      std::from_chars(args[1].data(), args[1].data() + args[1].size(), count);
    }
    // The address is checked only after the count is read. A bad address still exits with 1 and no
    // measurement.
    if (!server) {
      fmt::print(stderr, "not a literal address: {}\n", args[0]);
      return 1;
    }
    bench_round_trips(*endpoint, *server, count);
  }
  bench_timeouts(*endpoint);
  return 0;
}

VX_BENCH("stun", "stun [HOST:PORT [COUNT]]   STUN round trips and receive time-out precision", run);

}  // namespace
