/*
 * Draws the per-second samples as a two-panel SVG and sets up a shaped loopback that carries one
 * iperf3 TCP flow. write_series_svg builds the whole document in memory, calls panel once for the
 * rates and once for p99 over the same time axis, and then writes the file in one go.
 * enter_shaped_namespace_with_tcp and tcp_summary share the log path from tcp_log, which includes
 * the process id, so only the process that started the flow can read its summary. The shaping and
 * the flow run as shell commands through std::system, so ip, tc and iperf3 must be on the path.
 */
#include "e2e_link.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vx::bench {
namespace {

// Port the one-shot iperf3 server listens on and the client connects to, inside the private
// namespace.
constexpr int kTcpPort = 5299;

// The process id keeps concurrent runs from sharing a log; the client writes here and tcp_summary
// reopens the same path.
std::string tcp_log() { return fmt::format("/tmp/vx-e2e-iperf3-{}.log", ::getpid()); }

// One panel: lines over a shared time axis, scaled to the panel's highest value.
struct Line {
  const char* colour;
  const char* name;
  // Member pointer choosing which SecondSample value this line plots, read per sample as s.*field.
  double SecondSample::*field;
  bool dashed = false;
};

// Needs a non-empty series because back() is read, which write_series_svg checks. Values scale to
// 110% of the highest value over all lines, with a floor of 1: a peak of 20 gives v_max 22, so 11
// sits at mid-height.
void panel(std::ostringstream& svg, const std::vector<SecondSample>& series, double top,
           double height, const char* unit, std::initializer_list<Line> lines) {
  constexpr double kLeft = 60, kWidth = 560;
  // At least 1 so x never divides by zero; the last sample's t is taken as the span, so the series
  // must be in time order.
  const double t_max = std::max(1.0, series.back().t);
  double v_max = 1;
  for (const auto& s : series) {
    for (const Line& line : lines) v_max = std::max(v_max, s.*line.field);
  }
  v_max *= 1.1;
  const auto x = [&](double t) { return kLeft + t / t_max * kWidth; };
  // SVG y grows downward, so values are measured up from the panel's bottom edge; anything above
  // v_max is clamped to the top.
  const auto y = [&](double v) { return top + height - std::min(v, v_max) / v_max * height; };
  svg << fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="none" stroke="#888"/>)"
                     "\n",
                     kLeft, top, kWidth, height);
  // Five axis labels at 0, ¼, ½, ¾ and all of v_max; the +3 shifts each label down so it sits
  // beside its height.
  for (int i = 0; i <= 4; ++i) {
    const double v = v_max * i / 4;
    svg << fmt::format(R"(<text x="{}" y="{:.1f}" font-size="10" text-anchor="end">{:.1f}</text>)"
                       "\n",
                       kLeft - 4, y(v) + 3, v);
  }
  svg << fmt::format(R"(<text x="8" y="{}" font-size="11">{}</text>)"
                     "\n",
                     top + 12, unit);
  // Legend names run left to right along the panel's top, 110 px apart, in the line's own colour.
  double legend = kLeft + 8;
  for (const Line& line : lines) {
    svg << fmt::format(R"(<polyline fill="none" stroke="{}" stroke-width="1.5"{} points=")",
                       line.colour, line.dashed ? R"( stroke-dasharray="4 3")" : "");
    for (const auto& s : series) svg << fmt::format("{:.1f},{:.1f} ", x(s.t), y(s.*line.field));
    svg << "\"/>\n";
    svg << fmt::format(R"(<text x="{}" y="{}" font-size="11" fill="{}">{}</text>)"
                       "\n",
                       legend, top + 14, line.colour, line.name);
    legend += 110;
  }
  // Time labels every 2 s, or every 5 s once the run passes 20 s; t_max 30 gives 0, 5, …, 30.
  for (int t = 0; t <= static_cast<int>(t_max); t += t_max > 20 ? 5 : 2) {
    svg << fmt::format(R"(<text x="{:.1f}" y="{}" font-size="10" text-anchor="middle">{}</text>)"
                       "\n",
                       x(t), top + height + 12, t);
  }
}

}  // namespace

bool write_series_svg(const std::string& path, const std::string& title,
                      const std::vector<SecondSample>& series) {
  // Nothing is written for an empty series, since panel reads its last sample.
  if (series.empty()) {
    return false;
  }
  std::ostringstream svg;
  svg << R"(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="420" )"
      << R"(font-family="sans-serif">)"
      << "\n"
      << R"(<rect width="640" height="420" fill="white"/>)"
      << "\n";
  svg << fmt::format(R"(<text x="320" y="16" font-size="12" text-anchor="middle">{}</text>)"
                     "\n",
                     title);
  // Rates panel spans y 28 to 228; the p99 panel starts at 258, leaving room for the rates panel's
  // time labels.
  panel(svg, series, 28, 200, "Mbit/s",
        {{"#999", "link", &SecondSample::link_mbit, true},
         {"#1f77b4", "target", &SecondSample::target_mbit},
         {"#ff7f0e", "sent", &SecondSample::sent_mbit}});
  panel(svg, series, 258, 130, "p99 ms",
        {{"#d62728", "capture to picture", &SecondSample::p99_ms}});
  svg << R"(<text x="340" y="414" font-size="10" text-anchor="middle">s</text>)"
      << "\n</svg>\n";
  std::ofstream out(path);
  out << svg.str();
  // The stream's state reflects both a failed open and a failed write.
  return static_cast<bool>(out);
}

bool enter_shaped_namespace_with_tcp(double mbit, double queue_ms, double seconds) {
  // After this the process is in a fresh network namespace with only a down loopback; the shells
  // started by std::system inherit it, so tc and iperf3 act on this loopback alone.
  if (::unshare(CLONE_NEWNET) != 0) {
    fmt::print(stderr, "e2e: --tcp-competitor needs root (a private network namespace)\n");
    return false;
  }
  // Datagram-sized packets on the loopback, as on a real link; the bucket holds a
  // few milliseconds of the rate.
  const auto rate_bps = static_cast<std::uint64_t>(mbit * 1e6);
  // About 5 ms of traffic, never under 4096 bytes: 10 Mbit/s is 1,250,000 bytes/s, and ÷200 gives
  // a 6250-byte bucket.
  const std::uint64_t burst = std::max<std::uint64_t>(4096, rate_bps / 8 / 200);
  const std::string shape = fmt::format(
      "ip link set lo up && ip link set lo mtu 1500 && tc qdisc add dev lo root tbf rate {}bit "
      "burst {} latency {:.0f}ms",
      rate_bps, burst, queue_ms);
  if (std::system(shape.c_str()) != 0) {
    fmt::print(stderr, "e2e: cannot shape the loopback (iproute2's tc)\n");
    return false;
  }
  // The server accepts one client (-1) and detaches (-D); the sleep gives it time to listen. The
  // client runs in a backgrounded subshell so system returns at once, and it flushes a report each
  // second into the log.
  const std::string flow = fmt::format(
      "iperf3 -s -1 -D -p {0} >/dev/null 2>&1 && sleep 0.3 && "
      "(iperf3 -c 127.0.0.1 -p {0} -t {1:.0f} -i 1 --forceflush >{2} 2>&1 &)",
      kTcpPort, seconds, tcp_log());
  // Only failures up to launching the client show here; a failure of the client itself appears
  // only in its log.
  if (std::system(flow.c_str()) != 0) {
    fmt::print(stderr, "e2e: cannot start the TCP flow (the iperf3 package)\n");
    return false;
  }
  return true;
}

// Collects every log line containing "bits/sec", the per-second reports as well as the final ones;
// empty when the log cannot be opened.
std::string tcp_summary() {
  std::ifstream in(tcp_log());
  std::string line;
  std::string summary;
  while (std::getline(in, line)) {
    if (line.find("bits/sec") != std::string::npos) {
      summary += line + "\n";
    }
  }
  return summary;
}

}  // namespace vx::bench
