// The profile on Windows: APPDATA decides the folder, secrets go through the
// user's data protection, and plain values from older files are read and
// protected at the next save.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "vx/app/platform.hpp"
#include "vx/app/profile.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"
#include "win32_test.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WindowsProfile : public ::testing::Test {
 protected:
  // Six random bytes become twelve hex digits, so each test gets its own temporary root and runs
  // cannot share files.
  void SetUp() override {
    std::array<std::uint8_t, 6> suffix{};
    random_bytes(suffix);
    root_ = fs::temp_directory_path() / ("vx-profile-" + to_hex(suffix));
    fs::create_directories(root_ / "bin");
    // An unset variable is saved as an empty value, because _putenv_s with an empty value removes
    // the variable, so TearDown restores the unset state too.
    for (const char* name : {"APPDATA", "VELANTRIX_PROFILE", "COMPUTERNAME"}) {
      if (const char* value = std::getenv(name)) {
        saved_.emplace_back(name, value);
      } else {
        saved_.emplace_back(name, "");
      }
    }
    // With APPDATA inside the temporary root, profile_dir resolves to root/appdata/Velantrix,
    // which the second test checks; the second call removes VELANTRIX_PROFILE for the test's
    // duration.
    _putenv_s("APPDATA", (root_ / "appdata").string().c_str());
    _putenv_s("VELANTRIX_PROFILE", "");
    env_ = ProfileEnv{root_ / "bin", SecretBox::for_current_user()};
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      _putenv_s(name.c_str(), value.c_str());
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
  ProfileEnv env_{{}, SecretBox({})};
};

// The stored form must begin with the protected prefix and must not contain the plain text, yet
// must reveal the exact original, Cyrillic bytes included.
TEST_F(WindowsProfile, SecretsRoundTripThroughDataProtection) {
  const SecretBox box = SecretBox::for_current_user();
  auto stored = box.protect("hunter2 пароль");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->starts_with(kProtectedPrefix)) << *stored;
  EXPECT_EQ(stored->find("hunter2"), std::string::npos);
  EXPECT_EQ(box.reveal(*stored), "hunter2 пароль");
  // Plain values of older files come back as they are; damaged ones as nothing.
  EXPECT_EQ(box.reveal("old-plain"), "old-plain");
  // Text after the prefix that is not base64 gives nothing, and so does base64 that the system
  // refuses to unprotect.
  EXPECT_EQ(box.reveal("vxp1:!!notbase64"), std::nullopt);
  EXPECT_EQ(box.reveal("vxp1:AAAA"), std::nullopt);
}

// A device file holding a plain token loads as is; one save rewrites that token in protected form,
// and loading again reveals the same plain value.
TEST_F(WindowsProfile, PlainValuesAreProtectedAtTheNextSave) {
  const fs::path dir = profile_dir();
  EXPECT_EQ(dir, root_ / "appdata" / "Velantrix");
  fs::create_directories(dir);
  const std::string id = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
  std::ofstream(dir / "device.json", std::ios::binary)
      << R"({"device_id":")" + id + R"(","device_token":"old-plain"})";
  auto device = load_device_file(env_);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->device_token, "old-plain");
  save_device_file(env_, *device);
  const auto json = nlohmann::json::parse(slurp(dir / "device.json"));
  const std::string stored = json["device_token"];
  EXPECT_TRUE(stored.starts_with(kProtectedPrefix)) << stored;
  EXPECT_EQ(load_device_file(env_)->device_token, "old-plain");
}

// A set COMPUTERNAME is returned unchanged; once it is emptied, device_name falls back to the
// system's computer name or its fixed default, so the result is never empty.
TEST_F(WindowsProfile, DeviceNamePrefersComputerName) {
  _putenv_s("COMPUTERNAME", "Office-PC");
  EXPECT_EQ(device_name(), "Office-PC");
  _putenv_s("COMPUTERNAME", "");
  EXPECT_FALSE(device_name().empty());
}

}  // namespace
}  // namespace vx::app

namespace vx::app {
namespace {

// The two query functions are looked up at run time, as declare_dpi_awareness does, and the test
// is skipped where they are absent.
TEST(DpiAwareness, PerMonitorOnceDeclared) {
  declare_dpi_awareness();
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  ASSERT_NE(user32, nullptr);
  using GetContext = HANDLE(WINAPI*)();
  using GetAwareness = int(WINAPI*)(HANDLE);
  auto get_context = reinterpret_cast<GetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
  auto get_awareness = reinterpret_cast<GetAwareness>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
  if (get_context == nullptr || get_awareness == nullptr) {
    GTEST_SKIP() << "this system has no per-monitor DPI awareness";
  }
  EXPECT_EQ(get_awareness(get_context()), 2);  // DPI_AWARENESS_PER_MONITOR_AWARE
}

}  // namespace
}  // namespace vx::app
