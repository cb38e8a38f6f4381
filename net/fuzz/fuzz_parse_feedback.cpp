#include <cstdlib>

#include "vx/net/feedback.hpp"

// Whatever parses rebuilds to a payload that parses to the same report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto feedback = vx::net::parse_feedback({data, size});
  if (!feedback) return 0;
  if (feedback->received.size() > vx::net::kMaxFeedbackWindow ||
      feedback->resend.size() > vx::net::kMaxFeedbackResend) {
    std::abort();
  }
  auto rebuilt = vx::net::build_feedback(*feedback);
  if (!rebuilt) std::abort();
  auto again = vx::net::parse_feedback(*rebuilt);
  if (!again || *again != *feedback) std::abort();
  return 0;
}
