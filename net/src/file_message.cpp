/*
 * Encodes and decodes the four file-transfer messages, each starting with a kind byte and a u32
 * transfer id. An offer adds the u64 file size and a u16-length name, a chunk adds a u64 offset
 * and then the data, done adds a u32 checksum and abort adds nothing. Builders and parsers apply
 * matching limits: size and offset within kMaxFileBytes, chunk data within kMaxFileChunkBytes, and
 * names passed through sanitize_file_name.
 */
#include "vx/net/file_message.hpp"

#include "bytes.hpp"
#include "vx/core/utf8.hpp"
#include "vx/net/datagram.hpp"

namespace vx::net {
namespace {

enum FileType : std::uint8_t { kOffer = 1, kChunk = 2, kDone = 3, kAbort = 4 };

// Offer header: kind (1), id (4) at offset 1, size (8) at 5, name length (2) at 13; the name bytes
// follow.
constexpr std::size_t kOfferHeader = 15;
// Chunk header: kind (1), id (4) at offset 1, offset (8) at 5; at least one data byte follows.
constexpr std::size_t kChunkHeader = 13;

// offset + length <= kMaxFileBytes, without letting the sum wrap.
bool within_file_limit(std::uint64_t offset, std::uint64_t length) {
  return length <= kMaxFileBytes && offset <= kMaxFileBytes - length;
}

NetResult<FileMessage> parse_offer(std::span<const std::uint8_t> p) {
  if (p.size() < kOfferHeader) {
    return io_error("short file offer");
  }
  const std::uint64_t size = wire::read_u64(p, 5);
  const std::size_t name_length = wire::read_u16(p, 13);
  // The length must match exactly, so trailing bytes and a truncated name are both rejected; an
  // empty name fails here before any decoding.
  if (size > kMaxFileBytes || name_length == 0 || name_length > kMaxFileNameBytes ||
      p.size() != kOfferHeader + name_length) {
    return io_error("bad file offer");
  }
  const auto raw = p.subspan(kOfferHeader);
  if (!utf8::valid(raw)) {
    return io_error("file name utf8");
  }
  // The name actually used can differ from the one sent: forbidden characters become '_', outer
  // dots and spaces are dropped, and reserved device names fail.
  auto name =
      sanitize_file_name(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (!name) {
    return std::unexpected(name.error());
  }
  return FileOffer{wire::read_u32(p, 1), size, std::move(*name)};
}

NetResult<FileMessage> parse_chunk(std::span<const std::uint8_t> p) {
  // Uses <= so a chunk with a header but no data is refused, matching build_file_chunk's rejection
  // of empty data.
  if (p.size() <= kChunkHeader) {
    return io_error("short file data");
  }
  const auto data = p.subspan(kChunkHeader);
  if (data.size() > kMaxFileChunkBytes) {
    return io_error("bad file data");
  }
  const std::uint64_t offset = wire::read_u64(p, 5);
  if (!within_file_limit(offset, data.size())) {
    return io_error("file offset");
  }
  return FileChunk{wire::read_u32(p, 1), offset, {data.begin(), data.end()}};
}

}  // namespace

NetResult<std::vector<std::uint8_t>> build_file_offer(std::uint32_t id, std::uint64_t size,
                                                      std::string_view name) {
  if (size > kMaxFileBytes) {
    return io_error("file too large");
  }
  auto clean = sanitize_file_name(name);
  if (!clean) {
    return std::unexpected(clean.error());
  }
  // Checked after sanitizing because the sanitizer stops only once it reaches the limit, and the
  // last character it appends can be several bytes long.
  if (clean->size() > kMaxFileNameBytes) {
    return io_error("file name");
  }
  std::vector<std::uint8_t> out;
  out.reserve(kOfferHeader + clean->size());
  wire::put_u8(out, kOffer);
  wire::put_u32(out, id);
  wire::put_u64(out, size);
  wire::put_u16(out, static_cast<std::uint16_t>(clean->size()));
  out.insert(out.end(), clean->begin(), clean->end());
  return out;
}

NetResult<std::vector<std::uint8_t>> build_file_chunk(std::uint32_t id, std::uint64_t offset,
                                                      std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > kMaxFileChunkBytes) {
    return io_error("file chunk");
  }
  if (!within_file_limit(offset, data.size())) {
    return io_error("file offset");
  }
  std::vector<std::uint8_t> out;
  out.reserve(kChunkHeader + data.size());
  wire::put_u8(out, kChunk);
  wire::put_u32(out, id);
  wire::put_u64(out, offset);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> build_file_done(std::uint32_t id, std::uint32_t checksum) {
  std::vector<std::uint8_t> out;
  wire::put_u8(out, kDone);
  wire::put_u32(out, id);
  wire::put_u32(out, checksum);
  return out;
}

std::vector<std::uint8_t> build_file_abort(std::uint32_t id) {
  std::vector<std::uint8_t> out;
  wire::put_u8(out, kAbort);
  wire::put_u32(out, id);
  return out;
}

NetResult<FileMessage> parse_file_message(std::span<const std::uint8_t> payload) {
  if (payload.empty()) {
    return io_error("short file");
  }
  switch (payload[0]) {
    case kOffer:
      return parse_offer(payload);
    case kChunk:
      return parse_chunk(payload);
    case kDone:
      // Done is exactly kind, id and checksum (1 + 4 + 4); abort below is kind and id (1 + 4).
      if (payload.size() != 9) {
        return io_error("bad file done");
      }
      return FileDone{wire::read_u32(payload, 1), wire::read_u32(payload, 5)};
    case kAbort:
      if (payload.size() != 5) {
        return io_error("bad file abort");
      }
      return FileAbort{wire::read_u32(payload, 1)};
    default:
      return io_error("bad file kind");
  }
}

}  // namespace vx::net
