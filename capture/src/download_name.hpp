#pragma once
// What each platform's file back-end adds to the shared download-name rule.
#include <cstdint>

namespace vx::capture {

// This process's id: the last resort of the numbered names, unique among the
// programs running at the same time.
std::uint64_t current_process_id();

}  // namespace vx::capture
