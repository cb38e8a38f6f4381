/*
 * Detects Wine by whether ntdll.dll exports wine_get_version, which Windows' ntdll lacks.
 */
#include "wine.hpp"

#include "win32.hpp"

namespace vx::testing {

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace vx::testing
