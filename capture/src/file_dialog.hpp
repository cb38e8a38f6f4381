#pragma once
// What each platform adds to the file dialog's thread handling.
#include <atomic>

namespace vx::capture {

// Blocks the dialog's owner thread until `ended` is set. On Windows the wait keeps
// answering what other threads send to this thread's windows: a closing dialog
// re-enables its owner window with a message that must be answered before the
// dialog's thread can end.
void wait_for_dialog_thread(const std::atomic<bool>& ended);

}  // namespace vx::capture
