/*
 * Entry point of the diagnostics tool. It picks the subcommand from the first argument and hands
 * the remaining arguments to that subcommand's runner. When no command or an unknown one is given,
 * it prints usage to stderr and exits with 1.
 */
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "commands.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: velantrix-diag stun URL\n"
    "       velantrix-diag gather [--server BASE] [--stun URL]... [--turn URL USER PASS]\n"
    "       velantrix-diag turn URL USER PASS\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> all(argv + 1, argv + argc);
  if (all.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return 1;
  }
  // Drops the command name, so "stun URL" leaves only the URL in rest.
  const vx::diag::Args rest = vx::diag::Args(all).subspan(1);
  if (all[0] == "stun") {
    return vx::diag::run_stun(rest);
  }
  if (all[0] == "gather") {
    return vx::diag::run_gather(rest);
  }
  if (all[0] == "turn") {
    return vx::diag::run_turn(rest);
  }
  fmt::print(stderr, "unknown command: {}\n{}", all[0], kUsage);
  return 1;
}
