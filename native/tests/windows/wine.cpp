/*
 * Detects Wine by looking up the wine_get_version export in the already loaded ntdll.
 */
#include "wine.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace vx::native::testing {

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace vx::native::testing
