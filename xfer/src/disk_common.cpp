// The real disk: naming and the order of steps, over the platform's calls in
// disk_platform.hpp.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk_platform.hpp"
#include "vx/capture/files.hpp"
#include "vx/core/crc32.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/path_text.hpp"
#include "vx/xfer/disk.hpp"
#include "vx/xfer/file_transfer.hpp"

namespace vx::xfer {
namespace {

namespace fs = std::filesystem;

// The k-th name of the series: the name itself, numbers 1 to 999, then the process id.
std::uint64_t series_number(std::uint64_t k) {
  // Numbers up to the limit are used as they stand, and any k past it yields the process number.
  // create_part and place both stop at limit + 1, so each ends with one process-numbered name.
  return k <= capture::kNumberedNameLimit ? k : native::process_number();
}

fs::path numbered(const fs::path& folder, std::string_view name, std::uint64_t number) {
  return folder / vx::path_from_utf8(capture::numbered_download_name(name, number));
}

// The suffix is appended to the whole destination, extension included, so a numbered destination's
// ".part" sits next to it and carries the same number.
fs::path part_path_of(const fs::path& destination) {
  fs::path part = destination;
  part += vx::path_from_utf8(".part");
  return part;
}

constexpr std::string_view kRecordSuffix = ".resume";
// read_record compares the first line with this exactly; a file with any other first line is not
// read as a record.
constexpr std::string_view kRecordHeader = "velantrix part 1";

// The record is named "<destination>.part.resume"; resume_part finds records by that double suffix
// and gets the part back by dropping the last extension.
fs::path record_path_of(const fs::path& part) {
  fs::path record = part;
  record += vx::path_from_utf8(std::string(kRecordSuffix));
  return record;
}

// One "key value" line a field; the name last before the ranges, whole to its end.
std::string record_text(const ResumeRecord& r, std::uint64_t number) {
  std::ostringstream out;
  out << kRecordHeader << "\n"
      << "size " << r.size << "\n"
      << "number " << number << "\n"
      << "digest " << vx::to_hex(r.digest) << "\n"
      << "device "
      << vx::to_hex(
             std::span(reinterpret_cast<const std::uint8_t*>(r.device.data()), r.device.size()))
      << "\n"
      << "kept "
      << std::chrono::duration_cast<std::chrono::seconds>(r.kept_at.time_since_epoch()).count()
      << "\n"
      << "name " << r.name << "\n";
  // Each range is a start chunk and an end one past its last chunk, so start is always below end,
  // as read_record requires.
  for (const auto& [start, end] : r.held) {
    out << "held " << start << " " << end << "\n";
  }
  return out.str();
}

template <typename T>
bool number_from(std::string_view text, T& out) {
  // from_chars neither skips spaces nor takes a leading '+', and it rejects a minus sign for an
  // unsigned T. Requiring the end to be the text's end also rejects trailing text, so "12 " or
  // "12x" fails.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// A record as written above, with the number of its part's name; nothing for a
// file that is not one.
std::optional<std::pair<ResumeRecord, std::uint64_t>> read_record(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != kRecordHeader) {
    return std::nullopt;
  }
  // Keys that are absent keep these defaults: size and number stay 0, and a missing kept puts
  // kept_at at the clock's epoch.
  ResumeRecord r;
  std::uint64_t number = 0;
  std::int64_t kept = 0;
  bool named = false;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    // A line without a space, an empty line included, makes the whole record unreadable.
    if (space == std::string::npos) {
      return std::nullopt;
    }
    const std::string_view key = std::string_view(line).substr(0, space);
    // The value is everything after the first space, so a name with spaces comes back whole. Keys
    // not listed below are skipped without failing.
    const std::string_view value = std::string_view(line).substr(space + 1);
    bool ok = true;
    if (key == "size") {
      ok = number_from(value, r.size);
    } else if (key == "number") {
      ok = number_from(value, number);
    } else if (key == "kept") {
      ok = number_from(value, kept);
    } else if (key == "name") {
      r.name = value;
      named = true;
    } else if (key == "digest" || key == "device") {
      auto bytes = vx::from_hex(value);
      // A digest must decode to exactly the digest's size; a device may decode to any length.
      ok = bytes.has_value() && (key == "device" || bytes->size() == r.digest.size());
      if (ok && key == "digest") {
        std::copy(bytes->begin(), bytes->end(), r.digest.begin());
      } else if (ok) {
        r.device.assign(bytes->begin(), bytes->end());
      }
    } else if (key == "held") {
      const auto gap = value.find(' ');
      std::pair<std::uint64_t, std::uint64_t> range;
      ok = gap != std::string_view::npos && number_from(value.substr(0, gap), range.first) &&
           number_from(value.substr(gap + 1), range.second) && range.first < range.second;
      r.held.push_back(range);
    }
    if (!ok) {
      return std::nullopt;
    }
  }
  // The name is the only key a record must have.
  if (!named) {
    return std::nullopt;
  }
  // Whole seconds since the epoch, as record_text wrote them; anything below a second was dropped
  // on writing.
  r.kept_at = std::chrono::system_clock::time_point(std::chrono::seconds(kept));
  return std::pair{std::move(r), number};
}

// Read ahead in large blocks: a chunk is 1100 bytes, and a system call for each
// costs more than the chunk's checksum and message together.
class NativeSource final : public SourceFile {
 public:
  explicit NativeSource(native::File file) : file_(std::move(file)) {}

  // Copies out of the block and refills it when it is used up, until out is full or the file ends,
  // so the count comes back short only at the end. If a refill fails, the bytes already copied in
  // this call are lost and only the error is returned.
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      if (at_ == filled_) {
        auto n = fill();
        if (!n) {
          return std::unexpected(n.error());
        }
        if (*n == 0) {
          break;  // a short read is not the end of a regular file; only 0 is
        }
      }
      // Example: an out of 1100 bytes with 300 left in the block copies 300, refills up to 256
      // KiB, then copies the other 800.
      const std::size_t n = std::min(out.size() - got, filled_ - at_);
      std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(at_), n,
                  out.begin() + static_cast<std::ptrdiff_t>(got));
      at_ += n;
      got += n;
    }
    return got;
  }

 private:
  Result<std::size_t> fill() {
    block_.resize(kReadAhead);
    // Both counters are cleared before the read, so a failed read leaves the block empty instead
    // of serving old bytes again.
    at_ = 0;
    filled_ = 0;
    auto n = native::read_some(file_, block_);
    if (n) {
      filled_ = *n;
    }
    return n;
  }

  static constexpr std::size_t kReadAhead = 256 * 1024;
  native::File file_;
  std::vector<std::uint8_t> block_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

// Moves from to the first free name of the numbered series starting at number,
// never replacing what is there. Another receiver in this program may be finishing
// a file of the same name at the same moment.
Result<fs::path> place(const fs::path& from, const fs::path& folder, std::string_view name,
                       std::uint64_t number) {
  // Example: number 3 tries 3, 4 and so on up to the limit, then the process-numbered name once. A
  // number already past the limit (a process number) starts at limit + 1 and tries only that name.
  const std::uint64_t first = std::min(number, capture::kNumberedNameLimit + 1);
  for (std::uint64_t k = first; k <= capture::kNumberedNameLimit + 1; ++k) {
    const fs::path to = numbered(folder, name, series_number(k));
    auto moved = native::move_without_replacing(from, to);
    // A taken name comes back as false, not as an error, and the next number is tried. Any other
    // failure stops the search and leaves from where it was.
    if (!moved) {
      return std::unexpected(moved.error());
    }
    if (*moved) {
      return to;
    }
  }
  return native::name_taken_failure(native::Step::move);
}

class NativePart final : public PartFile {
 public:
  NativePart(native::File file, fs::path folder, std::string name, std::uint64_t number)
      : file_(std::move(file)),
        folder_(std::move(folder)),
        name_(std::move(name)),
        number_(number),
        part_(part_path_of(numbered(folder_, name_, number_))) {}
  NativePart(const NativePart&) = delete;
  NativePart& operator=(const NativePart&) = delete;
  ~NativePart() override {
    // The handle is closed before the part is removed; a part that was placed, or kept with a
    // record, stays on disk.
    file_.reset();
    if (!committed_ && !kept_) {
      native::remove(part_);
    }
  }

  // Only create_part calls this, before anything is written.
  Result<void> resize(std::uint64_t size) { return native::resize(file_, size); }

  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (!file_) {
      return fail("файл закрито");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write_some_at writes at least one byte or fails, so each pass advances and writes at
      // offset + done.
      auto n = native::write_some_at(file_, offset + done, bytes.subspan(done));
      if (!n) {
        return std::unexpected(n.error());
      }
      done += *n;
    }
    return {};
  }

  // Read back through the same handle: nobody can swap the file between the flush
  // and the check.
  Result<std::uint32_t> finish() override {
    if (!file_) {
      return fail("файл закрито");
    }
    if (auto flushed = native::flush(file_); !flushed) {
      return std::unexpected(flushed.error());
    }
    std::array<std::uint8_t, kVerifyBlock> block{};
    std::uint32_t crc = 0;
    std::uint64_t at = 0;
    for (;;) {
      // Reads from offset 0 until a read returns 0, so the checksum covers every byte the file
      // holds, even past the expected size.
      auto n = native::read_some_at(file_, at, block);
      if (!n) {
        return std::unexpected(n.error());
      }
      if (*n == 0) {
        break;
      }
      crc = vx::crc32(std::span(block.data(), *n), crc);
      at += *n;
    }
    // From here on the handle is closed: write_at and keep fail, and only commit or the destructor
    // is left.
    if (auto closed = file_.close(); !closed) {
      return std::unexpected(closed.error());
    }
    return crc;
  }

  Result<fs::path> commit() override {
    // place starts at the number the part was created with, so the file takes the name its ".part"
    // was named for unless that name was taken meanwhile. On failure committed_ stays false and
    // the destructor removes the part.
    auto placed = place(part_, folder_, name_, number_);
    if (placed) {
      committed_ = true;
    }
    return placed;
  }

  // The data first: a record must never claim chunks the disk does not hold.
  Result<void> keep(const ResumeRecord& record) override {
    if (!file_) {
      return fail("файл закрито");
    }
    if (auto flushed = native::flush(file_); !flushed) {
      return std::unexpected(flushed.error());
    }
    if (auto closed = file_.close(); !closed) {
      return std::unexpected(closed.error());
    }
    const fs::path path = record_path_of(part_);
    // The record is written after the handle is closed, and the stream's state is not looked at;
    // only the size check below catches a write that produced nothing.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << record_text(record, number_);
    std::error_code ec;
    // An unwritten or empty record is removed. kept_ stays false, so the destructor then removes
    // the part as well.
    if (fs::file_size(path, ec) == 0 || ec) {
      native::remove(path);
      return fail("не збережено");
    }
    kept_ = true;
    return {};
  }

 private:
  native::File file_;
  fs::path folder_;
  std::string name_;
  std::uint64_t number_;
  fs::path part_;
  bool committed_ = false;
  bool kept_ = false;
};

class NativeDisk final : public Disk {
 public:
  explicit NativeDisk(fs::path folder) : folder_(std::move(folder)) {}

  Result<EndsDigest> ends_digest(const fs::path& path) override {
    // open_regular refuses links and anything that is not a regular file; the size used below
    // comes from inspecting the path.
    auto file = native::open_regular(path);
    if (!file) {
      return std::unexpected(file.error());
    }
    auto info = native::inspect(path);
    if (!info) {
      return std::unexpected(info.error());
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> block(kDigestSpan);
    const std::uint64_t size = info->size;
    // Hashes the first and then the last min(size, kDigestSpan) bytes. Example: a 100-byte file,
    // if that is within kDigestSpan, reads from 0 both times and hashes all 100 bytes twice; an
    // empty file hashes nothing.
    for (const std::uint64_t from : {std::uint64_t{0}, size - std::min(size, kDigestSpan)}) {
      const std::uint64_t want = std::min(size, kDigestSpan);
      std::uint64_t got = 0;
      while (got < want) {
        auto n = native::read_some_at(
            *file, from + got, std::span(block.data() + got, static_cast<std::size_t>(want - got)));
        if (!n) {
          return std::unexpected(n.error());
        }
        if (*n == 0) {
          // A read of 0 before want means the file ended sooner than its inspected size.
          return fail("файл змінився");
        }
        got += *n;
      }
      crypto_hash_sha256_update(&state, block.data(), want);
    }
    EndsDigest digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
  }

  Result<std::optional<ResumedPart>> resume_part(
      const ResumeRecord& want, std::chrono::system_clock::time_point now) override {
    // An empty folder means the download folder, looked up anew on each call.
    const fs::path folder = folder_.empty() ? capture::download_dir() : folder_;
    std::error_code ec;
    std::optional<ResumedPart> found;
    // A folder that cannot be listed leaves ec set and the loop empty, so the call returns no part
    // rather than an error.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const fs::path record_path = entry.path();
      if (!vx::utf8_from_path(record_path.filename())
               .ends_with(".part" + std::string(kRecordSuffix))) {
        continue;
      }
      // Dropping the ".resume" extension gives the part's own path in the same folder.
      const fs::path part = record_path.parent_path() / record_path.stem();
      auto record = read_record(record_path);
      const bool stale = !record || now - record->first.kept_at >= kResumeFor ||
                         record->first.kept_at - now >= kResumeFor;
      const bool same_name = record && record->first.name == want.name;
      // Only the first match is taken; a later record of the same name fails the !found test and
      // is removed below.
      if (!stale && same_name && !found && record->first.size == want.size &&
          record->first.digest == want.digest && record->first.device == want.device) {
        auto file = native::open_existing(part);
        auto info = native::inspect(part);
        // The part must still be a regular file of the offered size; otherwise the record falls
        // through to removal like any other record of that name.
        if (file && info && info->regular && info->size == want.size) {
          native::remove(record_path);  // taken up: a later cut writes it anew
          found = ResumedPart{
              std::make_unique<NativePart>(std::move(*file), folder, want.name, record->second),
              std::move(record->first.held)};
          continue;
        }
      }
      // Fresh records of other names are left alone for their own offers.
      if (stale || same_name) {
        // Another file of that name, or kept too long: removed, as a cut transfer's
        // part always was.
        native::remove(part);
        native::remove(record_path);
      }
    }
    return found;
  }

  Result<SourceInfo> inspect(const fs::path& path) override { return native::inspect(path); }

  Result<std::unique_ptr<SourceFile>> open_source(const fs::path& path) override {
    auto file = native::open_regular(path);
    if (!file) {
      return std::unexpected(file.error());
    }
    return std::make_unique<NativeSource>(std::move(*file));
  }

  // The first numbered name whose destination is free and whose ".part" this call
  // creates itself: a stale part file, a planted link or another receiver's part
  // file keeps its name and is neither followed nor replaced.
  Result<std::unique_ptr<PartFile>> create_part(std::string_view name,
                                                std::uint64_t size) override {
    const fs::path folder = folder_.empty() ? capture::download_dir() : folder_;
    // k starts at 0, so the plain name comes first, then the numbers up to the limit, then the
    // process-numbered name.
    for (std::uint64_t k = 0; k <= capture::kNumberedNameLimit + 1; ++k) {
      const std::uint64_t number = series_number(k);
      const fs::path destination = numbered(folder, name, number);
      // A taken destination is skipped without its ".part" being looked at.
      if (native::name_taken(destination)) {
        continue;
      }
      auto created = native::create_new(part_path_of(destination));
      if (!created) {
        return std::unexpected(created.error());
      }
      // nullopt means something already answers to the ".part" name; the next number is tried and
      // that file is never opened.
      if (!*created) {
        continue;
      }
      auto file =
          std::make_unique<NativePart>(std::move(**created), folder, std::string(name), number);
      if (size > 0) {
        // On failure the new NativePart is dropped, and its destructor closes and removes the
        // ".part" just created.
        if (auto sized = file->resize(size); !sized) {
          return std::unexpected(sized.error());
        }
      }
      return file;
    }
    return native::name_taken_failure(native::Step::create);
  }

 private:
  fs::path folder_;
};

}  // namespace

std::unique_ptr<Disk> make_disk(std::filesystem::path folder) {
  return std::make_unique<NativeDisk>(std::move(folder));
}

}  // namespace vx::xfer
