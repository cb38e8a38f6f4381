// The download folder under USERPROFILE and collision-free names in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "vx/capture/files.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"

namespace vx::capture {
namespace {

namespace fs = std::filesystem;

// Points USERPROFILE at a fresh temporary folder for each test, so download_dir resolves inside
// it, and puts the old value back afterwards.
class DownloadFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give a twelve-character hex suffix, so concurrent runs get separate
    // folders.
    std::array<std::uint8_t, 6> suffix{};
    random_bytes(suffix);
    root_ = fs::temp_directory_path() / ("vx-profile-" + to_hex(suffix));
    fs::create_directories(root_);
    if (const char* old = std::getenv("USERPROFILE")) {
      saved_ = old;
    }
    _putenv_s("USERPROFILE", root_.string().c_str());
  }
  void TearDown() override {
    // When USERPROFILE was unset, saved_ stays empty and the variable is set to an empty value.
    _putenv_s("USERPROFILE", saved_ ? saved_->c_str() : "");
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // download_dir creates the folder, so this works right after remove_all; u8path keeps non-ASCII
  // names such as the Cyrillic case intact.
  void touch(const std::string& name) { std::ofstream(download_dir() / fs::u8path(name)).put('x'); }

  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(DownloadFolder, LiesUnderTheProfileAndIsCreated) {
  const fs::path dir = download_dir();
  EXPECT_EQ(dir, root_ / "Downloads" / "Velantrix");
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(DownloadFolder, NamesAvoidExistingFiles) {
  struct Case {
    std::vector<std::string> present;
    std::string name;
    std::string want;
  };
  // The counter goes before the last extension only: "archive.tar.gz" becomes "archive.tar_1.gz",
  // while a leading dot is not an extension, so ".bashrc" becomes ".bashrc_1".
  const Case cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report_1.pdf"},
      {{"report.pdf", "report_1.pdf"}, "report.pdf", "report_2.pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar_1.gz"},
      {{".bashrc"}, ".bashrc", ".bashrc_1"},
      {{"notes"}, "notes", "notes_1"},
      {{"звіт.txt"}, "звіт.txt", "звіт_1.txt"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so files from earlier cases cannot shift the expected
    // counter.
    fs::remove_all(download_dir());
    for (const auto& name : c.present) {
      touch(name);
    }
    EXPECT_EQ(unique_download_path(c.name), download_dir() / fs::u8path(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace vx::capture
