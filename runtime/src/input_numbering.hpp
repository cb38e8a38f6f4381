#pragma once
// Both ends of numbered input (vx/net/input.hpp), for a session whose two Hellos
// announce it. A press or a release that one lost datagram takes away leaves a
// click missing or a key held on the host; numbered, each one rides again in the
// datagrams after it and in a few repeats, and the host replays each exactly once
// and never after a newer one.
//
// Ownership and threading: InputNumbering belongs to one viewer session and
// InputOrder to the host loop; each is used on its loop's thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "vx/net/input.hpp"
#include "vx/runtime/session_path.hpp"

namespace vx::runtime {

// After the newest numbered event, while nothing newer is numbered. Spread out, so
// that one overflowing queue on the path does not take every copy; the last one
// still comes within a moment a person would notice.
inline constexpr std::array<std::chrono::milliseconds, 3> kInputRepeatsAfter{
    std::chrono::milliseconds(15), std::chrono::milliseconds(50), std::chrono::milliseconds(150)};
// How long a numbered event rides along in later datagrams.
inline constexpr std::chrono::milliseconds kInputListedFor{1000};

class InputNumbering {
 public:
  // The payload that carries event now.
  std::vector<std::uint8_t> payload(const net::InputEvent& event, PathClock::time_point now);
  // A repeat of the newest numbered event when one is due, otherwise none.
  std::optional<std::vector<std::uint8_t>> repeat(PathClock::time_point now);

 private:
  struct Listed {
    net::InputEvent event;
    PathClock::time_point sent;
  };
  std::vector<std::uint8_t> encode(const net::InputEvent& event) const;

  std::deque<Listed> listed_;  // newest last; its last one is number serial_
  std::uint32_t serial_ = 0;
  std::size_t repeats_sent_ = 0;  // of the newest numbered event
};

class InputOrder {
 public:
  // The events one Input payload asks to replay, in order. numbered: the session
  // speaks numbered input; otherwise the payload's own event is all there is, as a
  // peer that does not number its input expects.
  std::vector<net::InputEvent> take(std::span<const std::uint8_t> payload, bool numbered);
  // A new session numbers from 1 again.
  void reset() { replayed_ = 0; }

 private:
  std::uint32_t replayed_ = 0;  // the newest numbered event replayed
};

}  // namespace vx::runtime
