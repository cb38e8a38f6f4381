/*
 * Encodes and decodes the key-exchange messages as one variant, tagged by a leading type byte.
 * Share and reply carry the version and options pair from key_exchange_ad followed by a cpace
 * element. Reply adds a u32 switch_sequence and a tag, confirm carries a sequence and a tag, done
 * only a sequence and abort nothing. Parsing checks only minimum lengths, so trailing bytes are
 * ignored, and it checks the version on share and reply alone.
 */
#include "vx/net/key_exchange.hpp"

#include <algorithm>

#include "bytes.hpp"

namespace vx::net {
namespace {

enum Type : std::uint8_t { kShare = 1, kReply = 2, kConfirm = 3, kDone = 4, kAbort = 5 };

// Type, version and options bytes, then the element.
constexpr std::size_t kShareSize = 3 + cpace::kElementSize;
constexpr std::size_t kReplySize = kShareSize + 4 + cpace::kTagSize;
constexpr std::size_t kConfirmSize = 1 + 4 + cpace::kTagSize;
constexpr std::size_t kDoneSize = 1 + 4;

// The caller must have checked that at + N bytes exist; parse_key_exchange does so through need
// before each take.
template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> payload, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_share(std::vector<std::uint8_t>& out, Type type, std::uint8_t options,
               const cpace::Element& share) {
  out.push_back(type);
  // The version byte comes first here, which is where the parser checks it.
  put(out, key_exchange_ad(options));
  put(out, share);
}

struct Builder {
  std::vector<std::uint8_t>& out;
  void operator()(const KeyShare& m) { put_share(out, kShare, m.options, m.share); }
  void operator()(const KeyReply& m) {
    put_share(out, kReply, m.options, m.share);
    wire::put_u32(out, m.switch_sequence);
    put(out, m.tag);
  }
  void operator()(const KeyConfirm& m) {
    out.push_back(kConfirm);
    wire::put_u32(out, m.switch_sequence);
    put(out, m.tag);
  }
  void operator()(const KeyDone& m) {
    out.push_back(kDone);
    wire::put_u32(out, m.switch_sequence);
  }
  void operator()(const KeyAbort&) { out.push_back(kAbort); }
};

}  // namespace

std::array<std::uint8_t, 2> key_exchange_ad(std::uint8_t options) {
  return {kKeyExchangeVersion, options};
}

std::vector<std::uint8_t> build_key_exchange(const KeyExchangeMessage& message) {
  std::vector<std::uint8_t> out;
  // Reserves room for the reply, the largest message.
  out.reserve(kReplySize);
  std::visit(Builder{out}, message);
  return out;
}

NetResult<KeyExchangeMessage> parse_key_exchange(std::span<const std::uint8_t> payload) {
  if (payload.empty()) {
    return io_error("short key exchange");
  }
  const auto need = [&](std::size_t size) { return payload.size() >= size; };
  switch (payload[0]) {
    case kShare:
    case kReply: {
      const bool reply = payload[0] == kReply;
      if (!need(reply ? kReplySize : kShareSize)) {
        return io_error("short key exchange");
      }
      if (payload[1] != kKeyExchangeVersion) {
        return io_error("key exchange version");
      }
      const std::uint8_t options = payload[2];
      const auto share = take<cpace::kElementSize>(payload, 3);
      if (!reply) {
        return KeyShare{options, share};
      }
      return KeyReply{options, share, wire::read_u32(payload, kShareSize),
                      take<cpace::kTagSize>(payload, kShareSize + 4)};
    }
    case kConfirm:
      if (!need(kConfirmSize)) {
        return io_error("short key exchange");
      }
      return KeyConfirm{wire::read_u32(payload, 1), take<cpace::kTagSize>(payload, 5)};
    case kDone:
      if (!need(kDoneSize)) {
        return io_error("short key exchange");
      }
      return KeyDone{wire::read_u32(payload, 1)};
    case kAbort:
      // Abort is a single type byte; anything after it is ignored.
      return KeyAbort{};
    default:
      return io_error("bad key exchange type");
  }
}

}  // namespace vx::net
