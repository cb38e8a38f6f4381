/*
 * Sends the first argument to a sub-command that a static Registration filed in a name-keyed map;
 * a missing or unknown name prints every usage line, in name order, and exits with 2.
 */
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "bench.hpp"

namespace vx::bench {
namespace {

struct Entry {
  std::string usage;
  Command run;
};

std::map<std::string, Entry>& registry() {
  // A function-local static is built on first use, so Registration objects in other files' static
  // initialisers find the map ready whatever the initialisation order.
  static std::map<std::string, Entry> r;
  return r;
}

}  // namespace

Registration::Registration(std::string name, std::string usage, Command run) {
  // emplace leaves an existing entry in place, so a duplicate name keeps its first registration.
  registry().emplace(std::move(name), Entry{std::move(usage), std::move(run)});
}

}  // namespace vx::bench

int main(int argc, char** argv) {
  auto& commands = vx::bench::registry();
  if (argc < 2 || commands.find(argv[1]) == commands.end()) {
    fmt::print(stderr, "usage: velantrix-bench COMMAND [OPTIONS]\n");
    for (const auto& [name, entry] : commands) {
      fmt::print(stderr, "  {}\n", entry.usage);
    }
    return 2;
  }
  // The command sees only the arguments after its own name.
  std::vector<std::string_view> args(argv + 2, argv + argc);
  return commands.at(argv[1]).run(args);
}
