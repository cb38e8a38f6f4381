/*
 * Linux side of the shared-library wrapper: dlopen, dlsym and dlclose, plus finding the running
 * executable's directory through /proc.
 */
#include <dlfcn.h>

#include "shared_library.hpp"

namespace vx::codec {

const char* const kNativeLibraryName = "libvx_native.so";

void SharedLibrary::Close::operator()(void* handle) const { dlclose(handle); }

std::optional<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path) {
  // RTLD_NOW resolves every symbol at open, so a library with unresolved symbols fails here
  // instead of at first call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::nullopt;
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_.get(), name); }

std::filesystem::path executable_dir() {
  std::error_code ec;
  // An unreadable link gives an empty path instead of an error.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace vx::codec
