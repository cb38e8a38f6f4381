#pragma once
// The file receiver's acknowledgement (payload of kind FileAck): which chunks of
// one incoming transfer it holds, which it misses, and how many more it takes.
// Chunks are counted in units of the 1100-byte chunk of the File messages, so
// chunk n starts at byte n * 1100.
//
//    0 version u8 (1)
//    1 flags u8: bit 0 the file is saved (sent once its done message was checked)
//    2 id u32: the transfer
//    6 below u32: every chunk before this one is held
//   10 window u32: chunks after `below` the receiver takes before the next ack
//   14 range count u8 (at most 32), then that many ranges of held chunks, each
//      start u32 | end u32 (exclusive); ascending, not touching, all after `below`
//    . resend count u8 (at most 64), then that many u32 chunks the receiver saw
//      overtaken and wants again; ascending, all after `below`
//    . anything after is ignored, so a later version can add fields
//
// A sender whose receiver's Hello announces FileAck appends to its offer (kind
// File, type 1) what lets the receiver continue a transfer that a lost session
// cut, right after the offer's name:
//    . tag u8 (0x52) | version u8 (1) | digest, 32 bytes: SHA-256 of the file's
//      first MiB followed by its last MiB (the whole file when it is smaller) |
//      device length u8 (1..64) | device: the sender's device id, as it calls itself
//    . anything after is ignored
// A base-protocol peer is never sent it (its offer parser refuses trailing bytes).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vx/net/error.hpp"

namespace vx::net {

inline constexpr std::uint8_t kFileAckVersion = 1;
inline constexpr std::size_t kMaxFileAckRanges = 32;
inline constexpr std::size_t kMaxFileAckResend = 64;

struct FileAckRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // exclusive

  friend bool operator==(const FileAckRange&, const FileAckRange&) = default;
};

struct FileAck {
  std::uint8_t version = kFileAckVersion;
  bool saved = false;
  std::uint32_t id = 0;
  std::uint32_t below = 0;
  std::uint32_t window = 0;
  std::vector<FileAckRange> ranges{};
  std::vector<std::uint32_t> resend{};

  friend bool operator==(const FileAck&, const FileAck&) = default;
};

// Errors: "file ack range" (more than kMaxFileAckRanges, or ranges that are empty,
// out of order, touching or not after `below`), "file ack resend" (more than
// kMaxFileAckResend, or not ascending after `below`).
NetResult<std::vector<std::uint8_t>> build_file_ack(const FileAck& ack);

// Errors: "short file ack", "bad file ack version" (0), "bad file ack range",
// "bad file ack resend".
NetResult<FileAck> parse_file_ack(std::span<const std::uint8_t> payload);

inline constexpr std::size_t kMaxResumeDevice = 64;

struct OfferResume {
  std::array<std::uint8_t, 32> digest{};
  std::string device;

  friend bool operator==(const OfferResume&, const OfferResume&) = default;
};

// The offer payload with the extension after it. Errors: "offer resume" (not an
// offer, or a device id empty or longer than kMaxResumeDevice).
NetResult<std::vector<std::uint8_t>> build_offer_resume(std::span<const std::uint8_t> offer,
                                                        const OfferResume& resume);

// An offer followed by a well-formed extension: the plain offer's bytes (for the
// base parser) and the extension. Nothing for any other payload, a plain offer
// included.
struct SplitOffer {
  std::span<const std::uint8_t> offer;
  OfferResume resume;
};
std::optional<SplitOffer> split_offer_resume(std::span<const std::uint8_t> payload);

}  // namespace vx::net
