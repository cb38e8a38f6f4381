#pragma once
// Runs a helper program directly (no shell: the arguments reach it as given) and
// collects what it writes to standard output. Blocks the calling thread until the
// program ends, so a caller with a user interface runs it on a thread of its own.
#include <stop_token>
#include <string>
#include <vector>

#include "vx/core/error.hpp"

namespace vx {

struct ProgramOutput {
  int exit_code = 0;  // 128 + signal number when the program was killed
  std::string out;
};

// argv[0] is looked up on PATH. Standard input and error are the null device.
// A stop request ends the program (SIGTERM) and returns what it wrote so far.
// Errors: the system's text when the program cannot be started (not installed).
Result<ProgramOutput> run_program(const std::vector<std::string>& argv, std::stop_token stop = {});

}  // namespace vx
