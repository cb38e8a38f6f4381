#pragma once
// The disk as file transfer sees it: a file read front to back on the sending side,
// a ".part" file written at chunk offsets and moved into place on the receiving
// side. The real implementation works in a download folder; tests put a faulty one
// in front of it.
//
// Ownership and threading: a Disk and everything it hands out belong to one session
// thread. A PartFile is deleted from the disk when it is dropped unless commit
// succeeded, so no half-received file is ever left behind.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vx/core/error.hpp"

namespace vx::xfer {

struct SourceInfo {
  bool regular = false;  // false for a folder, a symbolic link or a device
  std::uint64_t size = 0;
};

class SourceFile {
 public:
  virtual ~SourceFile() = default;
  // Up to out.size() bytes; 0 at the end of the file. Errors: the system's text.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Of a file: SHA-256 of its first MiB followed by its last MiB (the whole file
// when it is smaller), what tells a file from another of the same name and size.
using EndsDigest = std::array<std::uint8_t, 32>;
inline constexpr std::uint64_t kDigestSpan = 1024 * 1024;

// What a receiver keeps beside the ".part" of a transfer a lost session cut, so
// that the same file offered again by the same device continues where it stopped.
struct ResumeRecord {
  std::string name;
  std::uint64_t size = 0;
  EndsDigest digest{};
  std::string device;  // the sending device, as it calls itself
  std::chrono::system_clock::time_point kept_at{};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;  // chunk ranges, end exclusive

  friend bool operator==(const ResumeRecord&, const ResumeRecord&) = default;
};

// A record is good for this long.
inline constexpr std::chrono::hours kResumeFor{24};

class PartFile {
 public:
  virtual ~PartFile() = default;
  // Errors: the system's text ("No space left on device").
  virtual Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Flushes to disk, closes, and returns the CRC-32 of everything the file holds.
  virtual Result<std::uint32_t> finish() = 0;
  // Moves the file into place under its destination name, or the next free
  // numbered name when that appeared meanwhile; never replaces a file. Returns the
  // final path.
  virtual Result<std::filesystem::path> commit() = 0;
  // Flushes the file, writes the record beside it and leaves both on the disk
  // when dropped. A disk that keeps nothing refuses.
  virtual Result<void> keep(const ResumeRecord& /*record*/) { return fail("не збережено"); }
};

// A ".part" taken up again, and the chunks its record says it holds.
struct ResumedPart {
  std::unique_ptr<PartFile> file;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
};

class Disk {
 public:
  virtual ~Disk() = default;
  // What the path names, without following a symbolic link. Errors: system text.
  virtual Result<SourceInfo> inspect(const std::filesystem::path& path) = 0;
  // Errors: the system's text; "це не файл" when it is no longer a regular file.
  virtual Result<std::unique_ptr<SourceFile>> open_source(const std::filesystem::path& path) = 0;
  // A new, exclusively created part file of the given size for a safe file name,
  // beside a destination name that is free. Errors: the system's text.
  virtual Result<std::unique_ptr<PartFile>> create_part(std::string_view name,
                                                        std::uint64_t size) = 0;
  // The ".part" kept for `want` (same name, size, digest and device, kept less
  // than kResumeFor before now), opened for writing; nothing when there is none.
  // Kept parts of the same name that do not match, and any kept longer than
  // kResumeFor, are removed.
  virtual Result<std::optional<ResumedPart>> resume_part(const ResumeRecord& /*want*/,
                                                         std::chrono::system_clock::time_point) {
    return std::nullopt;
  }
  // The file's EndsDigest. Errors: the system's text.
  virtual Result<EndsDigest> ends_digest(const std::filesystem::path& /*path*/) {
    return fail("не підтримується");
  }
};

// The real disk. Received files go to folder; an empty folder means the user's
// download folder, looked up (and created) for every offer.
std::unique_ptr<Disk> make_disk(std::filesystem::path folder = {});

}  // namespace vx::xfer
