// Parses arbitrary file messages; whatever is accepted must be within the limits
// and, apart from offers (whose names are rewritten), rebuild to the same bytes.
#include <algorithm>
#include <cstdlib>

#include "vx/net/datagram.hpp"
#include "vx/net/file_message.hpp"

namespace {

using namespace vx::net;

std::vector<std::uint8_t> rebuild(const FileChunk& c) {
  auto built = build_file_chunk(c.id, c.offset, c.data);
  if (!built) std::abort();
  return *built;
}
std::vector<std::uint8_t> rebuild(const FileDone& d) { return build_file_done(d.id, d.checksum); }
std::vector<std::uint8_t> rebuild(const FileAbort& a) { return build_file_abort(a.id); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto message = parse_file_message(input);
  if (!message) return 0;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, FileOffer>) {
          if (m.size > kMaxFileBytes || m.name.empty() || m.name.size() > kMaxFileNameBytes) {
            std::abort();
          }
        } else {
          if (!std::ranges::equal(rebuild(m), input)) std::abort();
        }
      },
      *message);
  return 0;
}
