// The real disk: naming and the order of steps, over the platform's calls in
// disk_platform.hpp.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "disk_platform.hpp"
#include "vx/capture/files.hpp"
#include "vx/core/crc32.hpp"
#include "vx/core/path_text.hpp"
#include "vx/xfer/disk.hpp"
#include "vx/xfer/file_transfer.hpp"

namespace vx::xfer {
namespace {

namespace fs = std::filesystem;

// The k-th name of the series: the name itself, numbers 1 to 999, then the process id.
std::uint64_t series_number(std::uint64_t k) {
  return k <= capture::kNumberedNameLimit ? k : native::process_number();
}

fs::path numbered(const fs::path& folder, std::string_view name, std::uint64_t number) {
  return folder / vx::path_from_utf8(capture::numbered_download_name(name, number));
}

fs::path part_path_of(const fs::path& destination) {
  fs::path part = destination;
  part += vx::path_from_utf8(".part");
  return part;
}

class NativeSource final : public SourceFile {
 public:
  explicit NativeSource(native::File file) : file_(std::move(file)) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    // A short read is not the end of a regular file; only 0 is.
    while (got < out.size()) {
      auto n = native::read_some(file_, out.subspan(got));
      if (!n) {
        return std::unexpected(n.error());
      }
      if (*n == 0) {
        break;
      }
      got += *n;
    }
    return got;
  }

 private:
  native::File file_;
};

// Moves from to the first free name of the numbered series starting at number,
// never replacing what is there. Another receiver in this program may be finishing
// a file of the same name at the same moment.
Result<fs::path> place(const fs::path& from, const fs::path& folder, std::string_view name,
                       std::uint64_t number) {
  const std::uint64_t first = std::min(number, capture::kNumberedNameLimit + 1);
  for (std::uint64_t k = first; k <= capture::kNumberedNameLimit + 1; ++k) {
    const fs::path to = numbered(folder, name, series_number(k));
    auto moved = native::move_without_replacing(from, to);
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
    file_.reset();
    if (!committed_) {
      native::remove(part_);
    }
  }

  Result<void> resize(std::uint64_t size) { return native::resize(file_, size); }

  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (!file_) {
      return fail("файл закрито");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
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
    if (auto closed = file_.close(); !closed) {
      return std::unexpected(closed.error());
    }
    return crc;
  }

  Result<fs::path> commit() override {
    auto placed = place(part_, folder_, name_, number_);
    if (placed) {
      committed_ = true;
    }
    return placed;
  }

 private:
  native::File file_;
  fs::path folder_;
  std::string name_;
  std::uint64_t number_;
  fs::path part_;
  bool committed_ = false;
};

class NativeDisk final : public Disk {
 public:
  explicit NativeDisk(fs::path folder) : folder_(std::move(folder)) {}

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
    for (std::uint64_t k = 0; k <= capture::kNumberedNameLimit + 1; ++k) {
      const std::uint64_t number = series_number(k);
      const fs::path destination = numbered(folder, name, number);
      if (native::name_taken(destination)) {
        continue;
      }
      auto created = native::create_new(part_path_of(destination));
      if (!created) {
        return std::unexpected(created.error());
      }
      if (!*created) {
        continue;
      }
      auto file =
          std::make_unique<NativePart>(std::move(**created), folder, std::string(name), number);
      if (size > 0) {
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
