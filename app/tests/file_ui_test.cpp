/*
 * Checks the folder listing behind the file browser and the caption text for a file transfer's
 * progress.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../src/ui/file_browser.hpp"
#include "../src/ui/transfer_progress.hpp"

namespace vx::app::ui {
namespace {

namespace fs = std::filesystem;

TEST(FileBrowser, FoldersFirstHiddenOnRequest) {
  std::string pattern = (fs::temp_directory_path() / "vx-browse-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  for (const char* file : {"b.txt", "A.txt", ".hidden"}) {
    std::ofstream(dir / file) << "x";
  }
  fs::create_directory(dir / "zeta");
  fs::create_directory(dir / ".config");
  // A symbolic link to a folder is listed as a folder.
  fs::create_directory_symlink(dir / "zeta", dir / "link");

  const auto shown = list_folder(dir, false);
  ASSERT_TRUE(shown);
  // Folders come before files, and names starting with a dot are left out unless asked for.
  EXPECT_EQ(*shown, (std::vector<BrowserEntry>{
                        {"link", true}, {"zeta", true}, {"A.txt", false}, {"b.txt", false}}));
  const auto all = list_folder(dir, true);
  ASSERT_TRUE(all);
  // Six entries: three files, two folders and the link.
  EXPECT_EQ(all->size(), 6u);
  EXPECT_EQ(all->front(), (BrowserEntry{".config", true}));

  // A folder that does not exist gives no listing.
  EXPECT_FALSE(list_folder(dir / "missing", false));
  fs::remove_all(dir);
}

TEST(TransferProgress, Caption) {
  struct Case {
    TransferFigures figures;
    const char* caption;
  };
  // A total of zero reads as 100%. MB here is 10^6 bytes: 536870912 bytes shows as 536.9, and
  // 52800 B/s rounds to 0.1 МБ/с.
  const Case cases[] = {
      {{0, 0, 0.0}, "100% · 0.0 з 0.0 МБ · 0.0 МБ/с"},
      {{12'300'000, 40'000'000, 6'600'000.0}, "30% · 12.3 з 40.0 МБ · 6.6 МБ/с"},
      {{536870912, 536870912, 52800.0}, "100% · 536.9 з 536.9 МБ · 0.1 МБ/с"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer_caption(c.figures), c.caption);
  }
}

}  // namespace
}  // namespace vx::app::ui
