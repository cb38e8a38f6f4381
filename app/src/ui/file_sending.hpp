#pragma once
// The interface's side of sending files: the two send buttons' pickers, files
// dropped onto the window, and the progress bars of running transfers. Chosen
// files only land in a session's queue; that session's loop takes them and
// decides the rest.
//
// Ownership and threading: UI thread only. Holds a reference to SharedState and
// the pickers (whose desktop dialog threads it joins when it goes).
#include <filesystem>
#include <memory>
#include <span>

#include "file_browser.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::app::ui {

enum class SendTarget { none, viewer_session, host_session };

// Where a dropped file goes, by the buttons' rules: the running viewer session
// when it may send to its host, else the host's connected session when it may
// send to its viewer, else nowhere.
SendTarget drop_target(const runtime::SharedState& shared);

// Appends the files to the target's queue; false (and nothing changes) without one.
bool queue_files(runtime::SharedState& shared, std::span<const std::filesystem::path> files);

// Puts the file into the target's slot; false (and nothing changes) without one.
bool send_dropped(runtime::SharedState& shared, const std::filesystem::path& file);

class FileSending {
 public:
  // A desktop file dialog belongs to `owner`, the program's window.
  FileSending(std::shared_ptr<runtime::SharedState> shared, capture::WindowRef owner);

  void pick_for_viewer();  // the host panel's button
  void pick_for_host();    // the viewer section's button
  // Every frame: hands a picked file to its session; draws a built-in browser.
  void poll(float scale);
  // Files dropped onto the window: queued, to go out one after another.
  void dropped(std::span<const std::filesystem::path> files);

 private:
  std::shared_ptr<runtime::SharedState> shared_;
  FilePicker for_viewer_;
  FilePicker for_host_;
};

// The progress bars of one role's running transfers, outgoing first, with the
// files queued behind it and the buttons that cancel it or everything.
void draw_role_progress(runtime::RoleState& role);

}  // namespace vx::app::ui
