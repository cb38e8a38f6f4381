#pragma once
// velantrix-bench: one program, one sub-command per area ("codec", "net", ...).
// Each bench_*.cpp registers its sub-command with a static VX_BENCH object; the
// files are compiled straight into the executable, so registration always runs.
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::bench {

// Receives the arguments after the sub-command name; returns the exit status.
using Command = std::function<int(std::span<const std::string_view> args)>;

struct Registration {
  Registration(std::string name, std::string usage, Command run);
};

// Option values: the whole of `s` must be the number.
template <typename T>
bool parse_number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "WxH", as in --size 1920x1080.
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size(std::string_view s) {
  const auto x = s.find('x');
  std::uint32_t w = 0, h = 0;
  if (x == std::string_view::npos || !parse_number(s.substr(0, x), w) ||
      !parse_number(s.substr(x + 1), h)) {
    return std::nullopt;
  }
  return std::pair{w, h};
}

}  // namespace vx::bench

#define VX_BENCH_CONCAT2(a, b) a##b
#define VX_BENCH_CONCAT(a, b) VX_BENCH_CONCAT2(a, b)
#define VX_BENCH(name, usage, fn)                                                   \
  static const ::vx::bench::Registration VX_BENCH_CONCAT(vx_bench_reg_, __LINE__) { \
    name, usage, fn                                                                 \
  }
