#pragma once
// File-transfer messages (payload of kind File). The first byte is the type:
//   1 offer  | id u32 | size u64 | name length u16 | name (1..180 bytes of UTF-8)
//   2 chunk  | id u32 | offset u64 | 1..1100 data bytes
//   3 done   | id u32 | checksum u32
//   4 abort  | id u32
// Sizes and offset + length never exceed kMaxFileBytes. Every refusal is a NetError
// of the Io kind; nothing partial is returned.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vx/net/error.hpp"

namespace vx::net {

struct FileOffer {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  std::string name;  // already sanitized

  friend bool operator==(const FileOffer&, const FileOffer&) = default;
};

struct FileChunk {
  std::uint32_t id = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;

  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

struct FileDone {
  std::uint32_t id = 0;
  std::uint32_t checksum = 0;

  friend bool operator==(const FileDone&, const FileDone&) = default;
};

struct FileAbort {
  std::uint32_t id = 0;

  friend bool operator==(const FileAbort&, const FileAbort&) = default;
};

using FileMessage = std::variant<FileOffer, FileChunk, FileDone, FileAbort>;

// Errors: "file too large", the errors of sanitize_file_name, "file name" when the
// sanitized name is still longer than 180 bytes.
NetResult<std::vector<std::uint8_t>> build_file_offer(std::uint32_t id, std::uint64_t size,
                                                      std::string_view name);

// Errors: "file chunk" (no data or more than 1100 bytes), "file offset".
NetResult<std::vector<std::uint8_t>> build_file_chunk(std::uint32_t id, std::uint64_t offset,
                                                      std::span<const std::uint8_t> data);

std::vector<std::uint8_t> build_file_done(std::uint32_t id, std::uint32_t checksum);
std::vector<std::uint8_t> build_file_abort(std::uint32_t id);

// Errors: "short file", "short file offer", "bad file offer", "file name utf8",
// the errors of sanitize_file_name, "short file data", "bad file data",
// "file offset", "bad file done", "bad file abort", "bad file kind".
NetResult<FileMessage> parse_file_message(std::span<const std::uint8_t> payload);

// Turns a name from either side into one safe final path component on any of
// our platforms: no separators, no control or reserved characters, no device
// names, at most 180 bytes (a multi-byte character may end up to 3 bytes past).
// Errors: "file name utf8", "bad file name", "reserved file name".
NetResult<std::string> sanitize_file_name(std::string_view name);

}  // namespace vx::net
