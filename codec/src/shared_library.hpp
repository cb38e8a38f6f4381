#pragma once
// A shared library loaded at run time (the native codec library), unloaded when its
// owner goes away. Move-only; once open, symbol lookups may come from any thread.
// One implementation per platform: linux/ (dlopen) and windows/ (LoadLibraryExW).
#include <filesystem>
#include <memory>
#include <optional>

namespace vx::codec {

class SharedLibrary {
 public:
  SharedLibrary() = default;

  // Nothing when the file is missing or does not load (its own dependencies absent).
  // A bare name is looked for where the platform's loader looks for libraries; on
  // Windows that leaves out the current folder, so no planted file there is loaded.
  static std::optional<SharedLibrary> open(const std::filesystem::path& path);

  // The exported symbol's address, or null when the library has none by that name.
  void* symbol(const char* name) const;

  explicit operator bool() const { return handle_ != nullptr; }

 private:
  struct Close {
    void operator()(void* handle) const;
  };
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  std::unique_ptr<void, Close> handle_;
};

// The file name the native codec library has on this platform.
extern const char* const kNativeLibraryName;

// The folder of the running executable; empty when it cannot be found.
std::filesystem::path executable_dir();

}  // namespace vx::codec
