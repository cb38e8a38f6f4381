#pragma once
// The e2e run's link side: the per-second series drawn as a small SVG, and a real
// shaped link (a token bucket filter on a private namespace's loopback) shared with
// one iperf3 TCP flow.
#include <cstdint>
#include <string>
#include <vector>

namespace vx::bench {

struct SecondSample {
  double t = 0;          // s since the first picture
  double link_mbit = 0;  // the bottleneck's rate (0: none)
  double target_mbit = 0;
  double sent_mbit = 0;
  double fps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double loss_percent = 0;
  std::uint32_t width = 0;  // of the picture shown
};

// Target, sent rate and the link's rate above, p99 below, one point a second.
bool write_series_svg(const std::string& path, const std::string& title,
                      const std::vector<SecondSample>& series);

// Moves the process into a private network namespace whose loopback is shaped
// like a link of `mbit` with a queue of `queue_ms` (tc tbf), and starts one iperf3
// TCP flow of `seconds` across it. Call before any socket or thread exists; false
// (with a message) when root, tc or iperf3 is missing.
bool enter_shaped_namespace_with_tcp(double mbit, double queue_ms, double seconds);
// What the TCP flow carried, from iperf3's own summary ("" before it ends).
std::string tcp_summary();

}  // namespace vx::bench
