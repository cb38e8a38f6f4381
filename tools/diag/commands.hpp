#pragma once
// velantrix-diag: one sub-command per check. Each receives the arguments after
// its name, prints its findings on standard output and its failure on standard
// error, and returns the exit status (0 success, 1 failure).
#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace vx::diag {

using Args = std::span<const std::string_view>;

int run_stun(Args args);
int run_gather(Args args);
int run_turn(Args args);

std::string milliseconds(std::chrono::microseconds took);

}  // namespace vx::diag
