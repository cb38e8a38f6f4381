#pragma once
// An in-memory clipboard for the session loops' tests. Other programs' copies are
// simulated with copy(), clear() and copy_picture(); our writes follow the same
// limits as the platform back-ends.
//
// Threading: single-threaded, like the real one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vx/capture/clipboard.hpp"

namespace vx::capture::testing {

class FakeClipboard final : public Clipboard {
 public:
  std::uint32_t clipboard_sequence() override { return sequence_; }

  std::optional<std::string> clipboard_read() override {
    ++reads_;
    if (!text_ || text_->empty() || text_->size() > kClipboardMaxBytes) {
      return std::nullopt;
    }
    return text_;
  }

  DesktopResult<void> clipboard_write(std::string_view text) override {
    if (text.empty() || text.size() > kClipboardMaxBytes) {
      return desktop_error(DesktopError::Kind::Input, "clipboard size");
    }
    if (fail_writes_) {
      return desktop_error(DesktopError::Kind::Input, "clipboard busy");
    }
    writes_.emplace_back(text);
    text_ = std::string(text);
    ++sequence_;
    return {};
  }

  // Another program copies text (any length, as the platform allows).
  void copy(std::string text) {
    text_ = std::move(text);
    ++sequence_;
  }
  // Another program empties the clipboard, or puts a non-text format on it.
  void clear() {
    text_.reset();
    ++sequence_;
  }
  void copy_picture() { clear(); }

  void fail_writes(bool fail) { fail_writes_ = fail; }

  const std::optional<std::string>& text() const { return text_; }
  // Every text written through clipboard_write, in order.
  const std::vector<std::string>& writes() const { return writes_; }
  int reads() const { return reads_; }

 private:
  std::optional<std::string> text_;
  std::uint32_t sequence_ = 100;
  std::vector<std::string> writes_;
  int reads_ = 0;
  bool fail_writes_ = false;
};

}  // namespace vx::capture::testing
