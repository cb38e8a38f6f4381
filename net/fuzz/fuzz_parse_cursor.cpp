#include <cstdlib>

#include "vx/net/cursor.hpp"

// Whatever parses lies within the shape it names and rebuilds to the same pointer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cursor = vx::net::parse_cursor({data, size});
  if (!cursor) return 0;
  if (cursor->part) {
    const auto& part = *cursor->part;
    const std::size_t area = std::size_t{part.width} * part.height;
    if (part.pixels.size() > vx::net::kMaxCursorPart || part.first + part.pixels.size() > area) {
      std::abort();
    }
  }
  auto rebuilt = vx::net::build_cursor(*cursor);
  if (!rebuilt) std::abort();
  auto again = vx::net::parse_cursor(*rebuilt);
  if (!again || *again != *cursor) std::abort();
  return 0;
}
