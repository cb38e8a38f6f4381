#pragma once
// Choosing a file to send. The desktop's own dialog runs on a thread of its own so
// the window keeps drawing; without one, the built-in browser below is drawn in
// the window instead. Both belong to the UI thread's state (AppState) and are
// driven from the frame code: no state of their own outside the objects.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vx/capture/files.hpp"
#include "vx/core/error.hpp"

namespace vx::app::ui {

struct BrowserEntry {
  std::string name;
  bool folder = false;

  friend bool operator==(const BrowserEntry&, const BrowserEntry&) = default;
};

// A folder's entries, folders first, each group by name; dot-names only when asked.
// Entries whose type cannot be read count as files. Errors: the system's text.
Result<std::vector<BrowserEntry>> list_folder(const std::filesystem::path& folder,
                                              bool show_hidden);

class FileBrowser {
 public:
  void open(const std::filesystem::path& start);
  bool is_open() const { return open_; }
  // Draws the browser while it is open. Returns the chosen files (Ctrl+click
  // chooses several) on the frame the user chooses them; closing or cancelling
  // gives none.
  std::vector<std::filesystem::path> draw(float scale);

 private:
  void go(const std::filesystem::path& folder);
  void reload();

  bool open_ = false;
  bool focus_path_ = false;
  bool show_hidden_ = false;
  std::filesystem::path folder_;
  std::vector<BrowserEntry> entries_;
  std::string error_;
  std::string path_field_;
  std::set<std::size_t> selected_;
};

// The send-file buttons' picker: start on the press, poll every frame. The desktop
// dialog belongs to `owner` (the program's window); dropping the picker closes a
// dialog still open and waits for its thread.
class FilePicker {
 public:
  explicit FilePicker(capture::WindowRef owner = capture::WindowRef::none);

  // Ignored while a pick is under way.
  void start();
  bool busy() const;
  // The picked files on the frame they arrive; draws the built-in browser when
  // that is in use. Cancel gives none and ends the pick.
  std::vector<std::filesystem::path> poll(float scale);

 private:
  capture::FileDialog dialog_;
  FileBrowser browser_;
};

}  // namespace vx::app::ui
