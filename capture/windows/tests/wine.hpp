#pragma once
// Whether these tests run under Wine, whose DXGI, Media Foundation and key tables
// differ from Windows: the cases that only real Windows can answer skip there.
namespace vx::testing {

bool running_under_wine();

}  // namespace vx::testing

#define VX_SKIP_UNDER_WINE(why)                                     \
  do {                                                              \
    if (::vx::testing::running_under_wine()) {                      \
      GTEST_SKIP() << "needs a real Windows (Wine: " << why << ")"; \
    }                                                               \
  } while (0)
