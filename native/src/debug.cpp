#include "debug.hpp"

#include <cstdio>
#include <cstdlib>

namespace vx::native {

// Read at every use (only failures ask), so a change of the variable takes effect at once.
bool debug_enabled() { return std::getenv("VX_CODEC_DEBUG") != nullptr; }

void debug_line(const char* tag, const std::string& text) {
  if (!debug_enabled()) {
    return;
  }
  std::fprintf(stderr, "%s: %s\n", tag, text.c_str());
  std::fflush(stderr);
}

}  // namespace vx::native
