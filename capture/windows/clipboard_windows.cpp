#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "vx/capture/clipboard.hpp"
#include "win32.hpp"

namespace vx::capture {
namespace {

// Longest text the reader looks at, in UTF-16 units: each unit is at least one
// UTF-8 byte, so anything longer is over the limit anyway.
constexpr std::size_t kMaxUnits = kClipboardMaxBytes;

DesktopResult<void> input_error(std::string text) {
  return desktop_error(DesktopError::Kind::Input, std::move(text));
}

// Open for the lifetime of the object; always closed again.
class OpenedClipboard {
 public:
  OpenedClipboard() : open_(OpenClipboard(nullptr) != 0) {}
  ~OpenedClipboard() {
    if (open_) {
      CloseClipboard();
    }
  }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;

  bool is_open() const { return open_; }
  // Closes now, for the writer that reports a failed close.
  bool close() { return std::exchange(open_, false) && CloseClipboard() != 0; }

 private:
  bool open_;
};

// A locked global memory block, unlocked with its owner.
class LockedGlobal {
 public:
  explicit LockedGlobal(HGLOBAL block) : block_(block), data_(GlobalLock(block)) {}
  ~LockedGlobal() {
    if (data_ != nullptr) {
      GlobalUnlock(block_);
    }
  }
  LockedGlobal(const LockedGlobal&) = delete;
  LockedGlobal& operator=(const LockedGlobal&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return GlobalSize(block_); }

 private:
  HGLOBAL block_;
  void* data_;
};

struct GlobalFreer {
  void operator()(HGLOBAL block) const { GlobalFree(block); }
};

class WindowsClipboard final : public Clipboard {
 public:
  std::uint32_t clipboard_sequence() override { return GetClipboardSequenceNumber(); }

  std::optional<std::string> clipboard_read() override {
    OpenedClipboard clipboard;
    if (!clipboard.is_open()) {
      return std::nullopt;
    }
    HANDLE handle = GetClipboardData(CF_UNICODETEXT);
    if (handle == nullptr) {
      return std::nullopt;
    }
    LockedGlobal locked(handle);
    if (locked.data() == nullptr) {
      return std::nullopt;
    }
    const auto* units = static_cast<const wchar_t*>(locked.data());
    // Never past the block's end, whatever its owner failed to terminate.
    const std::size_t limit = std::min(kMaxUnits + 1, locked.size() / sizeof(wchar_t));
    const std::size_t length = std::wstring_view(units, limit).find(L'\0');
    if (length == std::wstring_view::npos) {
      return std::nullopt;
    }
    std::string text = win::to_utf8(std::wstring_view(units, length));
    if (text.empty() || text.size() > kClipboardMaxBytes) {
      return std::nullopt;
    }
    return text;
  }

  DesktopResult<void> clipboard_write(std::string_view text) override {
    if (text.empty() || text.size() > kClipboardMaxBytes) {
      return input_error("clipboard size");
    }
    std::wstring units = win::to_utf16(text);
    OpenedClipboard clipboard;
    if (!clipboard.is_open()) {
      return input_error(win::error_text(GetLastError()));
    }
    EmptyClipboard();
    std::unique_ptr<void, GlobalFreer> block(
        GlobalAlloc(GMEM_MOVEABLE, units.size() * sizeof(wchar_t) + sizeof(wchar_t)));
    if (!block) {
      return input_error(win::error_text(GetLastError()));
    }
    {
      LockedGlobal locked(block.get());
      if (locked.data() == nullptr) {
        return input_error("GlobalLock");
      }
      std::memcpy(locked.data(), units.c_str(), (units.size() + 1) * sizeof(wchar_t));
    }
    if (SetClipboardData(CF_UNICODETEXT, block.get()) == nullptr) {
      return input_error("SetClipboardData");
    }
    block.release();  // the clipboard owns it now
    if (!clipboard.close()) {
      return input_error(win::error_text(GetLastError()));
    }
    return {};
  }
};

}  // namespace

DesktopResult<std::unique_ptr<Clipboard>> open_clipboard() {
  return std::make_unique<WindowsClipboard>();
}

}  // namespace vx::capture
