#pragma once
// The fixed framing of every media datagram exchanged after signalling, and the
// limits every builder and parser of the media path enforces.
//
//   0 "VLX1" | 4 kind | 5 sequence u32 | 9 nonce (12) | 21 ciphertext (n) | 21+n tag (16)
//
// All wire integers are big-endian. The kind byte and the header sequence are not
// authenticated; the nonce (whose first four bytes repeat the sequence) is.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vx::net {

enum class MessageKind : std::uint8_t {
  Video = 1,
  Audio = 2,
  Input = 3,
  Probe = 4,
  ProbeReply = 5,
  Clipboard = 6,
  File = 7,
  // Extensions (a base-protocol peer ignores them): used only when the peer's
  // Hello announces them.
  Hello = 8,
  Feedback = 9,  // viewer to host: receiver report
  Repair = 10,   // host to viewer: parity over a frame's video fragments
  FileAck = 11,  // file receiver to file sender: what arrived of a transfer
  KeyExchange = 12,
  Displays = 13,       // host to viewer: its outputs and which one is shown
  ViewerControl = 14,  // viewer to host: which output to show, who draws the pointer
  Cursor = 15,         // host to viewer: the pointer's shape and place
};

// The kinds above; any other byte (0, unassigned extensions) is ignored by receivers.
std::optional<MessageKind> message_kind(std::uint8_t byte);

inline constexpr std::array<std::uint8_t, 4> kMagic{'V', 'L', 'X', '1'};
inline constexpr std::size_t kNonceOffset = 9;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kHeaderSize = 21;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kDatagramOverhead = kHeaderSize + kTagSize;

// Payload bytes of one video or clipboard fragment as the session loops cut them;
// a smaller request is raised to kMinFragmentSize.
inline constexpr std::size_t kFragmentSize = 1100;
inline constexpr std::size_t kMinFragmentSize = 256;
inline constexpr std::uint16_t kMaxVideoFragments = 4096;
inline constexpr std::size_t kMaxClipboardBytes = 262144;
inline constexpr std::uint64_t kMaxFileBytes = 0x20000000;
inline constexpr std::size_t kMaxFileNameBytes = 180;
inline constexpr std::size_t kMaxFileChunkBytes = 1100;

}  // namespace vx::net
