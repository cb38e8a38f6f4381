/*
 * Tests download-path naming, download-folder lookup and file picking against real files,
 * environment variables and executable shell scripts. ScopedEnv sets variables such as HOME, PATH
 * and TMPDIR for one case and restores them when it is destroyed, so each case starts from the
 * state it declares. touch and fake_program create the files and scripts that the functions under
 * test look for on disk or on PATH. The pick tests put scripts named zenity or kdialog alone on
 * PATH. The FileDialog tests poll is_open until the helper process has exited.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_dialog.hpp"
#include "vx/capture/files.hpp"
#include "vx/capture/testing/temp_dir.hpp"

namespace vx::capture {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Environment variables set (a value) or removed (nothing) for one test, then put back.
class ScopedEnv {
 public:
  // For each name, records the current value or its absence before changing it, so the destructor
  // can restore exactly what was there before.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // Copies the getenv result into a std::string at once, because a later setenv may invalidate
      // the storage the returned pointer refers to.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      // The last argument 1 makes setenv overwrite an existing value; a nullopt value removes the
      // variable instead.
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }
  // Copying is deleted because two copies would each restore the saved values when destroyed,
  // undoing each other's work.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Restores every saved variable and unsets those that were absent before; the names are
  // independent, so the map's sorted order is harmless.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }

 private:
  // The old value for each variable name, where nullopt means the variable was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes one byte so that the path exists as a regular file. The temporary stream closes at the
// end of the statement, before the next check runs.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Only the last dot counts: "archive.tar.gz" becomes "archive.tar_1.gz". A leading dot, as in
// ".bashrc", is not an extension, and a trailing dot keeps its empty extension after the suffix.
// Number 0 returns the name unchanged.
TEST(DownloadPath, NumberedNames) {
  struct Case {
    const char* name;
    const char* first;
  };
  const Case cases[] = {
      {"report.pdf", "report_1.pdf"}, {"archive.tar.gz", "archive.tar_1.gz"},
      {".bashrc", ".bashrc_1"},       {"notes", "notes_1"},
      {"a.b.c.", "a.b.c_1."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbered_download_name(c.name, 0), c.name);
    EXPECT_EQ(numbered_download_name(c.name, 1), c.first) << c.name;
  }
  // Numbers are not padded, so 999 gives "report_999.pdf".
  EXPECT_EQ(numbered_download_name("report.pdf", 999), "report_999.pdf");
}

TEST(DownloadPath, FirstFreeNameThenProcessId) {
  TempDir dir;
  // Captures dir by reference so each call sees the files created since the previous call.
  const auto unique = [&] { return unique_download_path(dir.path(), "report.pdf"); };
  EXPECT_EQ(unique(), dir.path() / "report.pdf");
  touch(dir.path() / "report.pdf");
  EXPECT_EQ(unique(), dir.path() / "report_1.pdf");
  touch(dir.path() / "report_1.pdf");
  EXPECT_EQ(unique(), dir.path() / "report_2.pdf");
  // A dangling link still holds its name: a file moved there would land elsewhere.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "report_2.pdf");
  EXPECT_EQ(unique(), dir.path() / "report_3.pdf");
  // Occupies every numbered name from _3 to _999. Together with report.pdf, _1 and _2, no name up
  // to _999 is left free.
  for (int k = 3; k <= 999; ++k) {
    touch(dir.path() / numbered_download_name("report.pdf", static_cast<std::uint64_t>(k)));
  }
  // Once every name up to _999 is taken, the expected number is the test process's id.
  EXPECT_EQ(unique(), dir.path() / ("report_" + std::to_string(::getpid()) + ".pdf"));
}

// download_dir reads XDG_DOWNLOAD_DIR from HOME/.config/user-dirs.dirs. It falls back to
// HOME/Downloads and, when HOME is unset, uses TMPDIR in its place. Each result ends in a
// Velantrix folder that must exist afterwards.
TEST(DownloadDir, UserDirsHomeAndTemporaryFolder) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = home / ".config";
  fs::create_directories(config);
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);

  struct Case {
    const char* label;
    std::optional<std::string> user_dirs;  // content of user-dirs.dirs, if any
    bool has_home;
    fs::path expected;
  };
  // "$HOME/" is replaced by the home path and a backslash-escaped quote becomes a literal quote.
  // An unquoted relative value falls back to HOME/Downloads.
  const Case cases[] = {
      {"no user dirs file", std::nullopt, true, home / "Downloads" / "Velantrix"},
      {"relative to home", "# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Завантаження\"\n",
       true, home / "Завантаження" / "Velantrix"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"" + (dir.path() / "dl").string() + "\"\n", true,
       dir.path() / "dl" / "Velantrix"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", true, home / "a\"b" / "Velantrix"},
      {"not a usable value", "XDG_DOWNLOAD_DIR=relative/path\n", true,
       home / "Downloads" / "Velantrix"},
      {"no home", std::nullopt, false, tmp / "Downloads" / "Velantrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removed before every case so that a file written by an earlier case does not leak into the
    // next; fs::remove does not throw when the file is absent.
    fs::remove(config / "user-dirs.dirs");
    if (c.user_dirs) {
      std::ofstream(config / "user-dirs.dirs") << *c.user_dirs;
    }
    // XDG_CONFIG_HOME is unset so the lookup goes to HOME/.config, where the case wrote its file.
    // The ScopedEnv lasts only for this iteration.
    ScopedEnv env({{"HOME", c.has_home ? std::optional(home.string()) : std::nullopt},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"TMPDIR", tmp.string()}});
    EXPECT_EQ(download_dir(), c.expected);
    // The folder must also be created, not just named.
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
}

// A stand-in for one of the desktop's dialogs.
void fake_program(const fs::path& path, const std::string& body) {
  // owner_all gives the owner read, write and execute permission, so the script can be run from
  // PATH.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// zenity_asked and kdialog_asked make each script print only when called with the expected
// arguments, so a wrong command line yields an empty pick. In "zenity cancelled", kdialog is not
// run after zenity exits with status 1: the expected pick is empty, not "/never".
TEST(PickFiles, DesktopDialogsPickSeveralOrCancel) {
  using Paths = std::vector<fs::path>;
  struct Case {
    const char* label;
    std::optional<std::string> zenity;
    std::optional<std::string> kdialog;
    Paths picked;
  };
  // The stand-ins answer only when asked for several files, separated by lines.
  const std::string zenity_asked =
      "[ \"$1 $2\" = '--file-selection --multiple' ] && [ \"$3\" = \"--separator=\n\" ] && ";
  const std::string kdialog_asked =
      "[ \"$1 $2 $3\" = '--getopenfilename --multiple --separate-output' ] && ";
  const Case cases[] = {
      {"zenity picks one",
       zenity_asked + "printf '/home/u/my file.txt\\n'",
       std::nullopt,
       {"/home/u/my file.txt"}},
      {"zenity picks two",
       zenity_asked + "printf '/home/u/a b.txt\\n/srv/c|d.txt\\n'",
       std::nullopt,
       {"/home/u/a b.txt", "/srv/c|d.txt"}},
      {"zenity cancelled", "exit 1", "echo /never", {}},
      {"zenity prints nothing", "exit 0", std::nullopt, {}},
      {"kdialog picks two",
       std::nullopt,
       kdialog_asked + "printf '/srv/a;b.txt\\n/srv/e f\\n'",
       {"/srv/a;b.txt", "/srv/e f"}},
      {"no dialog", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir bin;
    if (c.zenity) {
      fake_program(bin.path() / "zenity", *c.zenity);
    }
    if (c.kdialog) {
      fake_program(bin.path() / "kdialog", *c.kdialog);
    }
    // Only the stand-ins: a real dialog would wait for a person. The scripts need
    // nothing but the shell's built-ins.
    ScopedEnv env({{"PATH", bin.path().string()}});
    // The picker counts as available exactly when either script is on PATH.
    EXPECT_EQ(has_desktop_picker(), c.zenity || c.kdialog);
    EXPECT_EQ(pick_files(), c.picked);
  }
}

// Helper output splits at line ends, and a trailing CR is dropped. A line not starting with a
// slash continues the previous name, and output holding no absolute path gives nothing.
TEST(PickFiles, TheHelpersOutputAndTheOpenDialogsBufferSplitIntoPaths) {
  using Paths = std::vector<fs::path>;
  struct Case {
    const char* label;
    std::string out;
    Paths paths;
  };
  const Case helper[] = {
      {"one, spaces kept", "/home/u/my  file .txt\n", {"/home/u/my  file .txt"}},
      {"several, the last line ended either way", "/a/x\n/b/y z\r\n", {"/a/x", "/b/y z"}},
      {"a newline inside a name", "/a/two\nlines.txt\n/b/c\n", {"/a/two\nlines.txt", "/b/c"}},
      {"nothing: cancelled", "", {}},
      {"only line ends", "\n\n", {}},
      {"not a path", "zenity: cannot open display\n", {}},
  };
  for (const auto& c : helper) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(paths_from_helper(c.out), c.paths);
  }

  using namespace std::string_view_literals;
  struct Units {
    const char* label;
    std::wstring_view buffer;
    std::vector<std::wstring> paths;
  };
  // Dialog buffers hold NUL-separated wide strings ending in a double NUL. Several entries mean a
  // folder followed by file names, joined with a backslash unless the folder already ends in one,
  // as "D:\" does. A buffer without the final double NUL gives no paths.
  const Units dialog[] = {
      {"one file", L"C:\\Users\\u\\a b.txt\0\0"sv, {L"C:\\Users\\u\\a b.txt"}},
      {"several in a folder",
       L"C:\\Users\\u\0a.txt\0b c.txt\0\0"sv,
       {L"C:\\Users\\u\\a.txt", L"C:\\Users\\u\\b c.txt"}},
      {"several in a drive's root", L"D:\\\0x\0y\0\0"sv, {L"D:\\x", L"D:\\y"}},
      {"nothing", L"\0\0"sv, {}},
      {"cut short", L"C:\\Users\\u\0a.t"sv, {}},
  };
  for (const auto& c : dialog) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(paths_from_open_dialog(c.buffer), c.paths);
  }
}

// Polls every 5 ms for up to 5 seconds and returns whether the dialog has closed, since the helper
// runs apart from the test.
bool wait_until_closed(const FileDialog& dialog) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (dialog.is_open() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !dialog.is_open();
}

// take hands the pick over once and then returns empty. A later open starts a new pick.
TEST(FileDialog, HandsOverThePickOnce) {
  TempDir bin;
  fake_program(bin.path() / "zenity", "printf '/home/u/a b.txt\\n'");
  ScopedEnv env({{"PATH", bin.path().string()}});
  FileDialog dialog;
  ASSERT_TRUE(dialog.open());
  ASSERT_TRUE(wait_until_closed(dialog));
  EXPECT_EQ(dialog.take(), std::vector<fs::path>{"/home/u/a b.txt"});
  EXPECT_TRUE(dialog.take().empty());
  ASSERT_TRUE(dialog.open());  // and the next pick starts afresh
  ASSERT_TRUE(wait_until_closed(dialog));
  EXPECT_EQ(dialog.take(), std::vector<fs::path>{"/home/u/a b.txt"});
}

TEST(FileDialog, DroppingItClosesADialogThatWaitsForAPerson) {
  TempDir bin;
  // exec replaces the shell with sleep, so the helper process itself waits 60 seconds, like a
  // dialog waiting for a person.
  fake_program(bin.path() / "zenity", "exec /bin/sleep 60");
  ScopedEnv env({{"PATH", bin.path().string()}});
  auto dialog = std::make_unique<FileDialog>();
  ASSERT_TRUE(dialog->open());
  EXPECT_TRUE(dialog->is_open());
  EXPECT_FALSE(dialog->open());                                // one at a time
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the helper is up
  const auto started = std::chrono::steady_clock::now();
  // Destroying the FileDialog must end the sleeping helper. Waiting for it to finish would take 60
  // seconds and fail the two-second bound.
  dialog.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vx::capture
