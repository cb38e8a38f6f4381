/*
 * Shared scaffolding for the profile tests: slurp, spit and mode_of read raw bytes, write raw
 * bytes and read permission bits, and ProfileTest gives each test its own folder made by mkdtemp.
 * SetUp records the listed variables before changing any of them, points APPDATA under that
 * folder, clears the profile and computer-name variables and builds env_. TearDown puts every
 * listed variable back and deletes the folder. The path helpers assume APPDATA still points at
 * root_/appdata.
 */
#pragma once
// A private world for profile tests: APPDATA, the executable folder and the key
// file all live in a fresh temporary folder; the variables the profile reads are
// restored afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "vx/app/profile.hpp"

namespace vx::app::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  // Parent folders are made first, so a test can plant a file before the profile code has created
  // its folder. Binary mode keeps invalid UTF-8 and line endings exactly as given.
  std::ofstream(path, std::ios::binary) << content;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Only the permission bits are kept; if stat fails, the zeroed struct gives 0.
  return st.st_mode & 0777;
}

class ProfileTest : public ::testing::Test {
 protected:
  static constexpr const char* kVariables[] = {"APPDATA", "XDG_CONFIG_HOME", "HOME",
                                               "VELANTRIX_PROFILE", "COMPUTERNAME"};

  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/vx-profile-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) {
        saved_[name] = value;
      }
    }
    set("APPDATA", (root_ / "appdata").string());
    unset("VELANTRIX_PROFILE");
    unset("COMPUTERNAME");
    // The key file lies outside appdata, so tests can check that it never ends up inside the
    // profile.
    env_ = ProfileEnv{root_ / "bin", SecretBox(root_ / "data" / "velantrix" / "secret.key")};
    std::filesystem::create_directories(env_.exe_dir);
  }

  void TearDown() override {
    for (const char* name : kVariables) {
      // A variable that was unset at the start is unset again rather than left with a test's
      // value.
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    std::filesystem::remove_all(root_);
  }

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }

  std::filesystem::path dir() const { return root_ / "appdata" / "Velantrix"; }
  std::filesystem::path device_path() const { return dir() / "device.json"; }
  std::filesystem::path account_path() const { return dir() / "account.json"; }

  std::filesystem::path root_;
  ProfileEnv env_{{}, SecretBox({})};
  std::map<std::string, std::string> saved_;
};

}  // namespace vx::app::testing
