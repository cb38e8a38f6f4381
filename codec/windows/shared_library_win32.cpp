#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "shared_library.hpp"

namespace vx::codec {

const char* const kNativeLibraryName = "vx_native.dll";

void SharedLibrary::Close::operator()(void* handle) const {
  FreeLibrary(static_cast<HMODULE>(handle));
}

std::optional<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path) {
  // The application's folder and the system's, never the current folder; a library
  // given by its full path finds its own dependencies beside it as well.
  DWORD search = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (path.is_absolute()) {
    search |= LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
  }
  // A missing dependency fails the call quietly instead of showing a message box.
  DWORD previous = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
  HMODULE handle = LoadLibraryExW(path.c_str(), nullptr, search);
  SetThreadErrorMode(previous, nullptr);
  if (handle == nullptr) {
    return std::nullopt;
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_.get()), name));
}

std::filesystem::path executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return {};
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vx::codec
