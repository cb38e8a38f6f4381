#include <cstdlib>

#include "vx/net/file_ack.hpp"

// Whatever parses stays within its bounds and rebuilds to a payload that parses to
// the same acknowledgement.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ack = vx::net::parse_file_ack({data, size});
  if (!ack) return 0;
  if (ack->ranges.size() > vx::net::kMaxFileAckRanges ||
      ack->resend.size() > vx::net::kMaxFileAckResend) {
    std::abort();
  }
  auto rebuilt = vx::net::build_file_ack(*ack);
  if (!rebuilt) std::abort();
  auto again = vx::net::parse_file_ack(*rebuilt);
  if (!again || *again != *ack) std::abort();
  return 0;
}
