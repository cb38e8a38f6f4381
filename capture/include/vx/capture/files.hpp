#pragma once
// File picking and the folder where received files land.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vx::capture {

// A program window as the desktop knows it (the window handle on Windows), opaque
// so that no platform type crosses this header.
enum class WindowRef : std::uintptr_t { none = 0 };

// The calling thread's shown top-level window that no other window owns: on the UI
// thread once its window is open, the program's main window. none where the
// desktop's dialogs take no owner, or when the thread shows no such window.
WindowRef top_window_of_this_thread();

// Shows the desktop's file dialog over `owner` (which it blocks while open, where
// the desktop does that) and blocks the calling thread until it closes: call it off
// the UI thread. Several files may be picked at once. A stop request closes the
// dialog as if cancelled. Cancel or failure: nothing.
std::vector<std::filesystem::path> pick_files(WindowRef owner = WindowRef::none,
                                              std::stop_token stop = {});

// The desktop's file dialog on a thread that this object owns, so the window that
// asked keeps drawing. Made, driven and dropped on one thread (the UI thread, the
// owner window's). Dropping it closes a dialog still open, as cancel, and joins
// its thread.
class FileDialog {
 public:
  explicit FileDialog(WindowRef owner = WindowRef::none);
  FileDialog(const FileDialog&) = delete;
  FileDialog& operator=(const FileDialog&) = delete;
  ~FileDialog();

  // Opens the dialog; false (and nothing changes) while one is open.
  bool open();
  bool is_open() const;
  // The files chosen in a dialog that has closed, once; cancel gives none.
  std::vector<std::filesystem::path> take();
  // Closes a dialog still open, as cancel, and waits until its thread has ended.
  void close();

 private:
  struct Pick;  // what the dialog's thread shares with this object, and the thread
  WindowRef owner_;
  std::unique_ptr<Pick> pick_;
};

// Whether pick_file has a desktop dialog to show; without one the interface offers
// its own file browser.
bool has_desktop_picker();

// The download folder, created (with parents) first; a failure to create is left
// for the file creation to report.
std::filesystem::path download_dir();

// A path in the download folder that does not exist yet, for an already safe name.
std::filesystem::path unique_download_path(std::string_view name);

// The same in a given folder. Existence is judged without following a symbolic
// link, so a dangling link still occupies its name.
std::filesystem::path unique_download_path(const std::filesystem::path& folder,
                                           std::string_view name);

// The name a file gets when name is taken, for number = 1, 2, ...: report.pdf →
// report_1.pdf, archive.tar.gz → archive.tar_1.gz, .bashrc → .bashrc_1, notes →
// notes_1. Number 0 gives name itself.
std::string numbered_download_name(std::string_view name, std::uint64_t number);

// How many numbered names are tried before the process id is used instead.
inline constexpr std::uint64_t kNumberedNameLimit = 999;

}  // namespace vx::capture
