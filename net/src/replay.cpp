/*
 * Refuses replayed or stale sequence numbers with a bitmap of the last kSize sequences, indexed by
 * sequence modulo kSize. accept ties the window to the media key through a keyed short hash, so a
 * different key starts a fresh window. It then passes the sequence to accept_sequence, which
 * compares with wrap-around arithmetic.
 */
#include "vx/net/replay.hpp"

#include <sodium.h>

#include "vx/core/random.hpp"

namespace vx::net {
namespace {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

constexpr std::uint32_t kHalfRange = 0x80000000u;

}  // namespace

ReplayWindow::ReplayWindow() { vx::random_bytes(fingerprint_key_); }

bool ReplayWindow::accept(const MediaKey& key, const OpenedDatagram& datagram) {
  // open passes no associated data, so only the nonce copy of the sequence is bound by decryption,
  // and the header copy must match it.
  if (datagram.sequence != datagram.nonce_sequence) {
    return false;
  }
  std::array<std::uint8_t, 8> fingerprint{};
  crypto_shorthash(fingerprint.data(), key.bytes().data(), key.bytes().size(),
                   fingerprint_key_.data());
  if (!keyed_ || sodium_memcmp(fingerprint.data(), fingerprint_.data(), fingerprint.size()) != 0) {
    reset();
    fingerprint_ = fingerprint;
    keyed_ = true;
  }
  return accept_sequence(datagram.nonce_sequence);
}

void ReplayWindow::reset() {
  bits_.fill(0);
  newest_ = 0;
  started_ = false;
}

bool ReplayWindow::accept_sequence(std::uint32_t sequence) {
  if (!started_) {
    started_ = true;
    newest_ = sequence;
    mark(sequence);
    return true;
  }
  // The unsigned difference wraps, so a value below 2^31 means newer. Skipped slots are cleared so
  // that bits from a lap earlier do not look seen: newest 10 and sequence 13 clear 11 and 12.
  const std::uint32_t ahead = sequence - newest_;
  if (ahead != 0 && ahead < kHalfRange) {
    if (ahead >= kSize) {
      bits_.fill(0);
    } else {
      for (std::uint32_t s = newest_ + 1; s != sequence; ++s) {
        forget(s);
      }
    }
    newest_ = sequence;
    mark(sequence);
    return true;
  }
  // A repeat of newest_ lands here with behind 0 and is refused as seen.
  const std::uint32_t behind = newest_ - sequence;
  if (behind >= kSize || seen(sequence)) {
    return false;
  }
  mark(sequence);
  return true;
}

bool ReplayWindow::seen(std::uint32_t sequence) const {
  const std::uint32_t bit = sequence % kSize;
  return (bits_[bit / 64] >> (bit % 64) & 1u) != 0;
}

void ReplayWindow::mark(std::uint32_t sequence) {
  const std::uint32_t bit = sequence % kSize;
  bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void ReplayWindow::forget(std::uint32_t sequence) {
  const std::uint32_t bit = sequence % kSize;
  bits_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

}  // namespace vx::net
