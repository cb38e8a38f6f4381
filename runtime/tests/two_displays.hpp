#pragma once
// The two X displays of the cases that copy on one desktop and paste on the other:
// $VX_TEST_DISPLAY for the host's side, $VX_TEST_DISPLAY_2 for the viewer's.
#include <cstdlib>
#include <optional>
#include <string>

namespace vx::runtime::testing {

struct TwoDisplays {
  std::string host;
  std::string viewer;
};

// None when either is unset or empty; the cases then skip.
inline std::optional<TwoDisplays> two_test_displays() {
  const char* a = std::getenv("VX_TEST_DISPLAY");
  const char* b = std::getenv("VX_TEST_DISPLAY_2");
  if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0') return std::nullopt;
  return TwoDisplays{a, b};
}

inline constexpr const char* kTwoDisplaysNeeded = "needs VX_TEST_DISPLAY and VX_TEST_DISPLAY_2";

}  // namespace vx::runtime::testing
