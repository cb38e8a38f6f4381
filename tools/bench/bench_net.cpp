// velantrix-bench net: the per-datagram cost of the media path on this machine.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "bench.hpp"
#include "vx/core/random.hpp"
#include "vx/net/fragment.hpp"
#include "vx/net/replay.hpp"
#include "vx/net/seal.hpp"

namespace vx::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Per-op cost from measure(); mb_per_s comes out 0 when the op moves 0 bytes, and report() then
// leaves the throughput column out.
struct Rate {
  double ns_per_op;
  double mb_per_s;
};

// Runs op repeatedly for about the given time; bytes is what one op moves.
template <typename Op>
Rate measure(double seconds, std::size_t bytes, Op&& op) {
  // These 16 calls are neither timed nor counted.
  for (int i = 0; i < 16; ++i) op();  // warm caches and the allocator
  std::size_t ops = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  auto now = start;
  // The clock is read once per batch of 16 ops, so reading it stays a small share of the time, and
  // the run can end up to 16 ops past until.
  while (now < until) {
    for (int i = 0; i < 16; ++i) op();
    ops += 16;
    now = Clock::now();
  }
  // Example: 1,000,000 ops over 1e9 ns gives 1000 ns/op, and with bytes = 1100 gives 1100e6 bytes
  // per second, reported as 1100 MB/s (decimal megabytes).
  const double ns = std::chrono::duration<double, std::nano>(now - start).count();
  return {ns / static_cast<double>(ops), static_cast<double>(bytes * ops) / (ns / 1e9) / 1e6};
}

void report(const char* what, Rate r) {
  if (r.mb_per_s > 0) {
    fmt::print("{:<44} {:>12.0f} ns/op {:>10.1f} MB/s\n", what, r.ns_per_op, r.mb_per_s);
  } else {
    fmt::print("{:<44} {:>12.0f} ns/op\n", what, r.ns_per_op);
  }
}

int run(std::span<const std::string_view> args) {
  double seconds = 1.0;
  if (args.size() == 2 && args[0] == "--seconds") {
    // strtod turns the text into seconds, reading as much of a number as it can.
    seconds = std::strtod(std::string(args[1]).c_str(), nullptr);
  } else if (!args.empty()) {
    fmt::print(stderr, "usage: velantrix-bench net [--seconds N]\n");
    return 2;
  }
  std::array<std::uint8_t, 32> key_bytes{};
  vx::random_bytes(key_bytes);
  const net::MediaKey key(key_bytes);

  std::vector<std::uint8_t> payload(1100);
  vx::random_bytes(payload);
  // Sealed once with sequence 1; every open() below opens this same datagram.
  const auto sealed = net::seal(key, net::MessageKind::Video, 1, payload).value();
  std::uint32_t sequence = 0;
  // volatile keeps each op's result in use, so the compiler cannot drop the measured work.
  volatile std::size_t sink = 0;

  report("seal, 1100-byte payload", measure(seconds, payload.size(), [&] {
           // sequence++ gives every seal its own sequence number.
           sink = sink + net::seal(key, net::MessageKind::Video, sequence++, payload)->size();
         }));
  report("open, 1100-byte payload", measure(seconds, payload.size(), [&] {
           sink = sink + net::open(key, sealed)->payload.size();
         }));
  report("seal + open, 1100-byte payload", measure(seconds, payload.size(), [&] {
           auto d = net::seal(key, net::MessageKind::Video, sequence++, payload);
           sink = sink + net::open(key, *d)->payload.size();
         }));
  // One window for the whole run; each accept() is handed the next sequence number in order,
  // through both sequence fields, so the window always moves forward.
  net::ReplayWindow window;
  auto opened = net::open(key, sealed).value();
  report("replay window, in-order sequence", measure(seconds, 0, [&] {
           opened.sequence = opened.nonce_sequence = sequence++;
           sink = sink + window.accept(key, opened);
         }));

  std::vector<std::uint8_t> frame(300 * 1024);
  vx::random_bytes(frame);
  report("fragment 300 KB frame", measure(seconds, frame.size(), [&] {
           sink = sink + net::build_video_fragments(1920, 1080, 1, 1, frame).size();
         }));
  // Built once; every round of the next measure pushes this same list, with the same frame id,
  // into the assembler.
  const auto fragments = net::build_video_fragments(1920, 1080, 1, 1, frame);
  net::VideoAssembler assembler;
  report("reassemble 300 KB frame", measure(seconds, frame.size(), [&] {
           for (const auto& f : fragments) {
             // The size is added only when the push yields a finished frame.
             if (auto r = assembler.push(f); r && *r) sink = sink + (*r)->data.size();
           }
         }));
  std::uint32_t frame_id = 0;
  report("fragment + reassemble 300 KB frame", measure(seconds, frame.size(), [&] {
           // ++frame_id gives every round a new frame, so the assembler never sees a frame id
           // twice.
           for (const auto& f : net::build_video_fragments(1920, 1080, ++frame_id, 1, frame)) {
             if (auto r = assembler.push(f); r && *r) sink = sink + (*r)->data.size();
           }
         }));
  fmt::print("({} fragments of at most {} payload bytes per frame)\n", fragments.size(),
             net::kFragmentSize);
  return 0;
}

VX_BENCH("net", "net [--seconds N]   seal/open, replay window, video fragmenting", run);

}  // namespace
}  // namespace vx::bench
