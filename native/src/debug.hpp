#pragma once
// The library's only diagnostics: "<tag>: <text>" lines on standard error, written
// only when the environment variable VX_CODEC_DEBUG is set. Any thread.
#include <string>

namespace vx::native {

// True when VX_CODEC_DEBUG is set: failed opens are then explained on standard error.
bool debug_enabled();
// Writes "<tag>: <text>" and a line feed to standard error when debugging is on.
void debug_line(const char* tag, const std::string& text);

}  // namespace vx::native
