/*
 * Watches the local clipboard by its sequence number and carries text both ways. poll checks at
 * most once per kClipboardCheckInterval and splits a new text into fragments; on_fragment
 * reassembles incoming fragments and writes the finished text through the watcher. The gates
 * decide for each side when each direction may run. The watcher remembers the last text and the
 * sequence its own write produced, so a text it applied is not sent back.
 */
#include "vx/runtime/clipboard_sync.hpp"

#include <utility>

namespace vx::runtime {

ClipboardWatcher::ClipboardWatcher(capture::Clipboard& clipboard)
    : clipboard_(clipboard), last_seen_(clipboard.clipboard_sequence()) {}

std::optional<std::string> ClipboardWatcher::check() {
  const std::uint32_t sequence = clipboard_.clipboard_sequence();
  if (sequence == last_seen_ || sequence == own_write_) {
    return std::nullopt;
  }
  last_seen_ = sequence;
  auto text = clipboard_.clipboard_read();
  // A text equal to the last one seen or applied is not returned, so copying the same text again
  // sends nothing.
  if (!text || *text == last_text_) {
    return std::nullopt;
  }
  last_text_ = *text;
  return text;
}

bool ClipboardWatcher::apply(std::string_view text) {
  // An empty text is never written.
  if (text.empty() || text == last_text_) {
    return false;
  }
  if (!clipboard_.clipboard_write(text)) {
    return false;
  }
  // Taken after the write, so the next check skips the change it caused.
  own_write_ = clipboard_.clipboard_sequence();
  last_seen_ = own_write_;
  last_text_ = std::string(text);
  return true;
}

ClipboardGates clipboard_gates(const RoleState& role, bool key_held, bool route_ready) {
  return ClipboardGates{
      .clipboard = role.clipboard.load(),
      .view_only = role.view_only.load(),
      .key_held = key_held,
      .route_ready = route_ready,
  };
}

ClipboardSync::ClipboardSync(ClipboardSide side, capture::Clipboard& clipboard,
                             ClipboardClock::time_point now)
    : side_(side), watcher_(clipboard), last_check_(now - kClipboardCheckInterval) {}

net::Fragments ClipboardSync::poll(ClipboardClock::time_point now, const ClipboardGates& gates) {
  if (now - last_check_ < kClipboardCheckInterval) {
    return {};
  }
  // The host's timer runs whatever the gates say; the viewer's only restarts when
  // its check actually runs.
  if (side_ == ClipboardSide::host) {
    last_check_ = now;
  }
  if (!check_allowed(gates)) {
    return {};
  }
  last_check_ = now;
  auto text = watcher_.check();
  // A host change seen while no key is held is consumed: the next viewer gets
  // only what is copied after it connects.
  if (!text || !gates.key_held) {
    return {};
  }
  return fragments_of(*text);
}

bool ClipboardSync::on_fragment(std::span<const std::uint8_t> payload,
                                const ClipboardGates& gates) {
  if (!apply_allowed(gates)) {
    return false;
  }
  auto pushed = assembler_.push(payload);
  // A failed push, or one that left the clip incomplete, writes nothing.
  if (!pushed || !*pushed) {
    return false;
  }
  return watcher_.apply(**pushed);
}

bool ClipboardSync::check_allowed(const ClipboardGates& gates) const {
  if (side_ == ClipboardSide::host) {
    // The host sends without a key check; on the viewer, view-only blocks sending, while on the
    // host it blocks applying.
    return gates.route_ready && gates.clipboard;
  }
  return gates.key_held && gates.route_ready && gates.clipboard && !gates.view_only;
}

bool ClipboardSync::apply_allowed(const ClipboardGates& gates) const {
  if (side_ == ClipboardSide::host) {
    return gates.clipboard && !gates.view_only;
  }
  return gates.clipboard;
}

net::Fragments ClipboardSync::fragments_of(const std::string& text) {
  const std::uint32_t id = watcher_.next_clip_id();
  auto fragments = net::build_clipboard_fragments(
      id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      net::kFragmentSize);
  // The watcher already stored this text, so a failed split is not retried.
  if (!fragments) {
    return {};
  }
  return std::move(*fragments);
}

}  // namespace vx::runtime
