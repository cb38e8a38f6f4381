#include <cstdlib>

#include "vx/net/displays.hpp"

// Whatever parses, as Displays or as ViewerControl, rebuilds to a payload that
// parses to the same message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto displays = vx::net::parse_displays({data, size})) {
    if (displays->outputs.size() > vx::net::kMaxDisplays) std::abort();
    auto rebuilt = vx::net::build_displays(*displays);
    if (!rebuilt) std::abort();
    auto again = vx::net::parse_displays(*rebuilt);
    if (!again || *again != *displays) std::abort();
  }
  if (auto control = vx::net::parse_viewer_control({data, size})) {
    auto again = vx::net::parse_viewer_control(vx::net::build_viewer_control(*control));
    if (!again || *again != *control) std::abort();
  }
  return 0;
}
