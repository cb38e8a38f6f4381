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

}  // namespace vx::capture
