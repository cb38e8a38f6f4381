#include "vx/core/random.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vx {
namespace {

// A ChaCha20 key stream keyed from the OS source. Each refill re-keys from its own
// output first (fast key erasure), so a later memory disclosure cannot replay
// earlier output.
class ThreadGenerator {
 public:
  ThreadGenerator() {
    if (!crypto_init()) {
      std::abort();  // no entropy source: nothing secure can be produced
    }
    randombytes_buf(key_.data(), key_.size());
    refill();
  }
  ThreadGenerator(const ThreadGenerator&) = delete;
  ThreadGenerator& operator=(const ThreadGenerator&) = delete;
  // Nothing to wipe at a thread's end: what is left can only produce output the
  // ended thread will never draw (bytes handed out are erased as they go, and the
  // key has moved on past them). Keeping the object without an end of its own also
  // matters on Windows: there the toolchain may free a thread's thread-local storage
  // before running its destructors, and a wipe then wrote into freed heap memory.
  ~ThreadGenerator() = default;

  void fill(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (pos_ == block_.size()) {
        refill();
      }
      std::size_t take = std::min(n, block_.size() - pos_);
      std::memcpy(out, block_.data() + pos_, take);
      sodium_memzero(block_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void refill() {
    std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
    std::memcpy(nonce.data(), &counter_, sizeof counter_);
    ++counter_;
    crypto_stream_chacha20_ietf(block_.data(), block_.size(), nonce.data(), key_.data());
    std::memcpy(key_.data(), block_.data(), key_.size());
    pos_ = key_.size();
  }

  std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key_{};
  std::array<std::uint8_t, 512> block_{};
  std::size_t pos_ = 0;
  std::uint64_t counter_ = 0;
};

static_assert(std::is_trivially_destructible_v<ThreadGenerator>,
              "a thread's generator must not run code at the thread's end");

ThreadGenerator& generator() {
  thread_local ThreadGenerator g;
  return g;
}

}  // namespace

bool crypto_init() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

void random_bytes(std::span<std::uint8_t> out) { generator().fill(out.data(), out.size()); }

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  generator().fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  generator().fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

std::uint32_t random_uniform(std::uint32_t upper) {
  if (upper <= 1) {
    return 0;
  }
  // Values below 2^32 mod upper would make the low residues more likely.
  const std::uint32_t floor = static_cast<std::uint32_t>(-upper) % upper;
  for (;;) {
    std::uint32_t r = random_u32();
    if (r >= floor) {
      return r % upper;
    }
  }
}

}  // namespace vx
