#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "vx/capture/files.hpp"
#include "vx/core/crc32.hpp"
#include "vx/core/unique_fd.hpp"
#include "vx/xfer/disk.hpp"
#include "vx/xfer/file_transfer.hpp"

namespace vx::xfer {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> system_failure(int err) {
  return fail(std::error_code(err, std::system_category()).message());
}

// The k-th name of the series: the name itself, numbers 1 to 999, then the process id.
std::uint64_t series_number(std::uint64_t k) {
  return k <= capture::kNumberedNameLimit ? k : static_cast<std::uint64_t>(::getpid());
}

bool name_taken(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

fs::path part_path_of(const fs::path& destination) {
  return fs::path(destination.native() + ".part");
}

class PosixSource final : public SourceFile {
 public:
  explicit PosixSource(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    // A short read is not the end of a regular file; only 0 is.
    while (got < out.size()) {
      const ssize_t n = ::read(fd_.get(), out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return system_failure(errno);
      }
      if (n == 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  UniqueFd fd_;
};

// Moves from to the first free name of the numbered series starting at number,
// never replacing what is there. Another receiver in this program may be finishing
// a file of the same name at the same moment.
Result<fs::path> move_without_replacing(const fs::path& from, const fs::path& folder,
                                        std::string_view name, std::uint64_t number) {
  const std::uint64_t first = std::min(number, capture::kNumberedNameLimit + 1);
  for (std::uint64_t k = first; k <= capture::kNumberedNameLimit + 1; ++k) {
    const fs::path to = folder / capture::numbered_download_name(name, series_number(k));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return to;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace flag: a hard link refuses an existing
      // name just the same.
      if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return to;
      }
      err = errno;
    }
    if (err != EEXIST) {
      return system_failure(err);
    }
  }
  return system_failure(EEXIST);
}

class PosixPart final : public PartFile {
 public:
  PosixPart(UniqueFd fd, fs::path folder, std::string name, std::uint64_t number)
      : fd_(std::move(fd)),
        folder_(std::move(folder)),
        name_(std::move(name)),
        number_(number),
        part_(part_path_of(folder_ / capture::numbered_download_name(name_, number_))) {}
  PosixPart(const PosixPart&) = delete;
  PosixPart& operator=(const PosixPart&) = delete;
  ~PosixPart() override {
    fd_.reset();
    if (!committed_) {
      ::unlink(part_.c_str());
    }
  }

  // Sparse: the blocks are taken as the chunks arrive.
  Result<void> resize(std::uint64_t size) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      return system_failure(errno);
    }
    return {};
  }

  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (!fd_) {
      return fail("файл закрито");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return system_failure(n < 0 ? errno : ENOSPC);
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Read back through the same descriptor: nobody can swap the file between the
  // flush and the check.
  Result<std::uint32_t> finish() override {
    if (!fd_) {
      return fail("файл закрито");
    }
    if (::fdatasync(fd_.get()) != 0) {
      return system_failure(errno);
    }
    std::array<std::uint8_t, kVerifyBlock> block{};
    std::uint32_t crc = 0;
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_.get(), block.data(), block.size(), at);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return system_failure(errno);
      }
      if (n == 0) {
        break;
      }
      crc = vx::crc32(std::span(block.data(), static_cast<std::size_t>(n)), crc);
      at += n;
    }
    if (fd_.close() != 0) {
      return system_failure(errno);
    }
    return crc;
  }

  Result<fs::path> commit() override {
    auto placed = move_without_replacing(part_, folder_, name_, number_);
    if (placed) {
      committed_ = true;
    }
    return placed;
  }

 private:
  UniqueFd fd_;
  fs::path folder_;
  std::string name_;
  std::uint64_t number_;
  fs::path part_;
  bool committed_ = false;
};

class PosixDisk final : public Disk {
 public:
  explicit PosixDisk(fs::path folder) : folder_(std::move(folder)) {}

  Result<SourceInfo> inspect(const fs::path& path) override {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      return system_failure(errno);
    }
    return SourceInfo{S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
  }

  Result<std::unique_ptr<SourceFile>> open_source(const fs::path& path) override {
    // Not blocking on a pipe or device swapped in after the check; not following
    // a link swapped in either.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
      return errno == ELOOP ? fail("це не файл") : system_failure(errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
      return system_failure(errno);
    }
    if (!S_ISREG(info.st_mode)) {
      return fail("це не файл");
    }
    return std::make_unique<PosixSource>(std::move(fd));
  }

  // The first numbered name whose destination is free and whose ".part" this call
  // creates itself: a stale part file, a planted link or another receiver's part
  // file keeps its name and is neither followed nor replaced.
  Result<std::unique_ptr<PartFile>> create_part(std::string_view name,
                                                std::uint64_t size) override {
    const fs::path folder = folder_.empty() ? capture::download_dir() : folder_;
    for (std::uint64_t k = 0; k <= capture::kNumberedNameLimit + 1; ++k) {
      const std::uint64_t number = series_number(k);
      const fs::path destination = folder / capture::numbered_download_name(name, number);
      if (name_taken(destination)) {
        continue;
      }
      const fs::path part = part_path_of(destination);
      UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!fd) {
        if (errno == EEXIST) {
          continue;
        }
        return system_failure(errno);
      }
      auto file = std::make_unique<PosixPart>(std::move(fd), folder, std::string(name), number);
      if (size > 0) {
        if (auto sized = file->resize(size); !sized) {
          return std::unexpected(sized.error());
        }
      }
      return file;
    }
    return system_failure(EEXIST);
  }

 private:
  fs::path folder_;
};

}  // namespace

std::unique_ptr<Disk> make_disk(std::filesystem::path folder) {
  return std::make_unique<PosixDisk>(std::move(folder));
}

}  // namespace vx::xfer
