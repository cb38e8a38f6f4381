#pragma once
// Files around the processes the relay tests start: a folder per test, the logs
// they leave and the TURN secret they share.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"

namespace vx::diag::testing {

inline std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  random_bytes(raw);
  return to_hex(raw);
}

// A temporary folder for one test's files, removed afterwards. Open to all:
// coturn runs as nobody and writes its pid file here.
struct TempDir {
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("vx-relay-" + random_hex(6));
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::all);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The TURN secret for --turn-secret-file, readable by its owner only.
inline std::filesystem::path secret_file(const std::filesystem::path& dir,
                                         const std::string& secret) {
  const auto file = dir / "turn.secret";
  std::ofstream(file) << secret << "\n";
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return file;
}

}  // namespace vx::diag::testing
