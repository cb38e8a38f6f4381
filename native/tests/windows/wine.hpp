#pragma once
// Wine runs these tests in CI; it has no hardware encoder transform, so cases that
// need one skip there and say why.

namespace vx::native::testing {

// True when this process runs under Wine (ntdll exports wine_get_version).
bool running_under_wine();

}  // namespace vx::native::testing
