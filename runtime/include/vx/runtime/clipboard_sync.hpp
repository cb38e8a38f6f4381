#pragma once
// Keeping two clipboards in step during a session: each side watches its own
// clipboard, sends new text as clipboard fragments, and writes text it receives,
// without sending that text back.
//
// Ownership and threading: one ClipboardSync per session loop (on the host it
// outlives individual viewer sessions), created, driven and dropped on that
// loop's thread only. It borrows the loop's Clipboard, which must outlive it.
//
// The loop drives it with `now` passed in:
//   - clipboard out step, every pass:
//       sync.tick(now, gates, [&](auto payload) { path.send(MessageKind::Clipboard, payload); });
//   - every received datagram of kind Clipboard:
//       sync.on_fragment(payload, gates);
// where gates = clipboard_gates(role_state, path.has_key(), path.route_ready(now)).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vx/capture/clipboard.hpp"
#include "vx/net/fragment.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::runtime {

using ClipboardClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kClipboardCheckInterval{200};

// Tells apart a change another program made from our own writes and from text
// that has already travelled. Not thread-safe; see ClipboardSync.
class ClipboardWatcher {
 public:
  // The clipboard's present content counts as seen: what was copied before the
  // session started is not sent.
  explicit ClipboardWatcher(capture::Clipboard& clipboard);

  // New text to send, or nothing: no change since the last look, our own write,
  // nothing readable (that change is not looked at again), or the text last sent
  // or written.
  std::optional<std::string> check();

  // Writes received text unless it is empty or the text last sent or written.
  // True when the clipboard was written; a failed write changes nothing.
  bool apply(std::string_view text);

  // Each clipboard sent carries a new id, the first being 2.
  std::uint32_t next_clip_id() { return ++clip_id_; }

 private:
  capture::Clipboard& clipboard_;
  std::string last_text_;
  std::uint32_t last_seen_;
  std::uint32_t own_write_ = 0;
  std::uint32_t clip_id_ = 1;
};

enum class ClipboardSide { host, viewer };

// What the session allows at this moment; read fresh by the loop at each call.
struct ClipboardGates {
  bool clipboard = false;  // the session's `clipboard` permission
  bool view_only = false;
  bool key_held = false;
  bool route_ready = false;
};

ClipboardGates clipboard_gates(const RoleState& role, bool key_held, bool route_ready);

class ClipboardSync {
 public:
  // The first check is due at once.
  ClipboardSync(ClipboardSide side, capture::Clipboard& clipboard, ClipboardClock::time_point now);

  // The clipboard out step: when a check is due and allowed, looks at the
  // clipboard and returns the kind-Clipboard payloads of a changed text (empty
  // otherwise). Send failures are not retried, so the loop may ignore them.
  net::Fragments poll(ClipboardClock::time_point now, const ClipboardGates& gates);

  template <typename Send>
  void tick(ClipboardClock::time_point now, const ClipboardGates& gates, Send&& send) {
    for (const auto& payload : poll(now, gates)) {
      send(std::span<const std::uint8_t>(payload));
    }
  }

  // A received kind-Clipboard payload. True when it completed a text that was
  // written to the local clipboard; refused fragments and texts are silent.
  bool on_fragment(std::span<const std::uint8_t> payload, const ClipboardGates& gates);

  // The loop serves another peer (or none): a text half-received from the previous
  // one is dropped, since the next peer's ids start from the same number and its
  // fragments would otherwise complete it.
  void peer_changed() { assembler_.abandon(); }

 private:
  bool check_allowed(const ClipboardGates& gates) const;
  bool apply_allowed(const ClipboardGates& gates) const;
  net::Fragments fragments_of(const std::string& text);

  ClipboardSide side_;
  ClipboardWatcher watcher_;
  net::ClipboardAssembler assembler_;
  ClipboardClock::time_point last_check_;
};

}  // namespace vx::runtime
