#pragma once
// velantrix-bench: one program, one sub-command per area ("codec", "net", ...).
// Each bench_*.cpp registers its sub-command with a static VX_BENCH object; the
// files are compiled straight into the executable, so registration always runs.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::bench {

// Receives the arguments after the sub-command name; returns the exit status.
using Command = std::function<int(std::span<const std::string_view> args)>;

struct Registration {
  Registration(std::string name, std::string usage, Command run);
};

}  // namespace vx::bench

#define VX_BENCH_CONCAT2(a, b) a##b
#define VX_BENCH_CONCAT(a, b) VX_BENCH_CONCAT2(a, b)
#define VX_BENCH(name, usage, fn) \
  static const ::vx::bench::Registration VX_BENCH_CONCAT(vx_bench_reg_, __LINE__){name, usage, fn}
