#pragma once
// The Windows headers as the back-ends in this folder use them: lean, and without
// the min/max macros that would break the standard library's names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace vx::capture::win {

// The system's description of a Win32 error code (GetLastError).
std::string error_text(unsigned long code);
// The same for an HRESULT, with the code after it: "Not implemented (0x80004001)".
std::string hresult_text(long hr);

// UTF-16 to UTF-8 with each unpaired surrogate as U+FFFD, and back.
std::string to_utf8(std::wstring_view text);
std::wstring to_utf16(std::string_view text);

}  // namespace vx::capture::win
