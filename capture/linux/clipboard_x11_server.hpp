#pragma once
// Serves the text we put on the X11 CLIPBOARD. X11 keeps no copy of a selection:
// its owner must answer every paste for as long as it owns it, so ownership lives
// on a small thread with its own connection and hidden window.
//
// Ownership and threading: owned by one X11 clipboard object; own() and served()
// are called from that object's (session) thread, everything else happens on the
// serving thread. Dropping the server stops the thread and closes its connection,
// which gives the selection up.
#include <X11/Xlib.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_x11_common.hpp"
#include "vx/capture/desktop_error.hpp"

namespace vx::capture::x11 {

class SelectionServer {
 public:
  static DesktopResult<std::unique_ptr<SelectionServer>> start(const std::string& display_name);
  ~SelectionServer();
  SelectionServer(const SelectionServer&) = delete;
  SelectionServer& operator=(const SelectionServer&) = delete;

  // The window that owns CLIPBOARD while our text is on it.
  Window window() const { return connection_.window; }

  // Puts text (valid UTF-8) on CLIPBOARD; returns once ownership is confirmed.
  DesktopResult<void> own(std::string text);

  // The text being served, while we own the selection.
  std::optional<std::string> served() const;

 private:
  struct Transfer;  // one INCR transfer to a requestor
  struct Request {
    std::string text;
    std::promise<DesktopResult<void>> done;
  };

  SelectionServer(XConnection connection, UniqueFd wake);
  void run();
  void take_requests();
  void handle(XEvent& event);
  void answer(const XSelectionRequestEvent& request);
  bool put_text(Window requestor, Atom property, Atom type,
                std::shared_ptr<const std::string> data);
  void continue_transfer(const XPropertyEvent& event);
  void drop_stale_transfers();

  XConnection connection_;
  UniqueFd wake_;  // an eventfd: own() and the destructor rouse the thread
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;  // guards pending_ and shown_
  std::vector<Request> pending_;
  std::optional<std::string> shown_;

  // Serving thread only.
  std::shared_ptr<const std::string> utf8_;
  std::shared_ptr<const std::string> latin1_;
  bool owned_ = false;
  std::vector<std::unique_ptr<Transfer>> transfers_;

  std::thread thread_;  // last: starts after every member it uses exists
};

}  // namespace vx::capture::x11
