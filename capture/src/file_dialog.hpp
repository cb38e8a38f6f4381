#pragma once
// What each platform adds to the file dialog's thread handling.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vx::capture {

// Blocks the dialog's owner thread until `ended` is set. On Windows the wait keeps
// answering what other threads send to this thread's windows: a closing dialog
// re-enables its owner window with a message that must be answered before the
// dialog's thread can end.
void wait_for_dialog_thread(const std::atomic<bool>& ended);

// What a Linux dialog helper printed for a pick of several files, one absolute
// path a line (zenity's separator is set to a newline, kdialog separates its
// output so). A name holding a newline comes out as two lines: a line that does
// not start with "/" is the rest of the one before, and is put back behind a
// newline. Nothing printed, or anything but absolute paths: nothing picked.
std::vector<std::filesystem::path> paths_from_helper(std::string_view out);

// What the system's open dialog left in its buffer with several files allowed:
// one full path, or the folder followed by each file's name, each ended by a
// zero and the whole by another. Nothing usable: nothing picked.
std::vector<std::wstring> paths_from_open_dialog(std::wstring_view units);

}  // namespace vx::capture
