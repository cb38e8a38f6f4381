#pragma once
// The local clipboard's text, for clipboard synchronisation: whether it changed,
// its text, and a way to replace it. UTF-8 inside the system; 1–262144 bytes.
//
// Threading: one Clipboard per session thread, used only there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vx/capture/desktop_error.hpp"

namespace vx::capture {

inline constexpr std::size_t kClipboardMaxBytes = 262144;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Advances whenever the clipboard's owner or content changes (our own writes too).
  virtual std::uint32_t clipboard_sequence() = 0;
  // The text when it is 1–262144 bytes of UTF-8; nothing otherwise.
  virtual std::optional<std::string> clipboard_read() = 0;
  // "clipboard size" (kind Input) for empty or over-long texts.
  virtual DesktopResult<void> clipboard_write(std::string_view text) = 0;
};

DesktopResult<std::unique_ptr<Clipboard>> open_clipboard();

#if defined(__linux__)
// The CLIPBOARD selection of one X display (":1"); empty means $DISPLAY, which is
// what open_clipboard uses. Each object has its own connection and, from its first
// write on, a thread that serves its text to other programs; both end when it is
// dropped (which gives the selection up).
DesktopResult<std::unique_ptr<Clipboard>> open_x11_clipboard(const std::string& display_name);
#endif

}  // namespace vx::capture
