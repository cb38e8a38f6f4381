#pragma once
// A fresh folder under the system's temporary folder for one test, removed with
// everything in it when dropped. Named from random bytes rather than mkdtemp,
// which the Windows runtime lacks.
#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"

namespace vx::capture::testing {

class TempDir {
 public:
  TempDir() {
    std::array<std::uint8_t, 8> suffix{};
    vx::random_bytes(suffix);
    path_ = std::filesystem::temp_directory_path() / ("vx-test-" + vx::to_hex(suffix));
    std::filesystem::create_directory(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vx::capture::testing
