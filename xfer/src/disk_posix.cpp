// The disk's system calls on POSIX: file descriptors, and a move into place that
// never replaces an existing file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "disk_platform.hpp"

namespace vx::xfer::native {
namespace {

namespace fs = std::filesystem;

// Turns an errno value into the system's own text for it.
std::unexpected<Error> system_failure(int err) {
  return fail(std::error_code(err, std::system_category()).message());
}

int fd_of(const File& file) { return static_cast<int>(file.get()); }

}  // namespace

Result<void> close(Handle handle) {
  if (::close(static_cast<int>(handle)) != 0) {
    return system_failure(errno);
  }
  return {};
}

Result<SourceInfo> inspect(const fs::path& path) {
  struct stat info {};
  // lstat describes a symbolic link itself, so a link is reported as not regular, whatever it
  // points to.
  if (::lstat(path.c_str(), &info) != 0) {
    return system_failure(errno);
  }
  return SourceInfo{S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
}

namespace {

// Not blocking on a pipe or device swapped in after a check; not following a link
// swapped in either.
Result<File> open_file(const fs::path& path, int access) {
  // With O_NOFOLLOW, a final component that is a link fails with ELOOP and is reported as not a
  // file. O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  File file(::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) {
    return errno == ELOOP ? fail("це не файл") : system_failure(errno);
  }
  struct stat info {};
  // The type is checked on the descriptor, so it applies to the object actually opened, whatever
  // the name points to later.
  if (::fstat(fd_of(file), &info) != 0) {
    return system_failure(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    // Returning here drops file, which closes the descriptor.
    return fail("це не файл");
  }
  return file;
}

}  // namespace

Result<File> open_regular(const fs::path& path) { return open_file(path, O_RDONLY); }

Result<File> open_existing(const fs::path& path) { return open_file(path, O_RDWR); }

Result<std::optional<File>> create_new(const fs::path& path) {
  // With O_EXCL the open fails with EEXIST when anything answers to the name, a dangling link
  // included; the mode still passes through the umask.
  File file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) {
    if (errno == EEXIST) {
      return std::nullopt;
    }
    return system_failure(errno);
  }
  return file;
}

bool name_taken(const fs::path& path) {
  struct stat info {};
  // Any lstat failure, not only a missing name, reads as free; create_new settles it afterwards.
  return ::lstat(path.c_str(), &info) == 0;
}

Result<bool> move_without_replacing(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE refuses an existing to with EEXIST, in a single step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace flag: a hard link refuses an existing
    // name just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    err = errno;
  }
  // Only EEXIST, from either call, means the name is taken; every other errno is a failure.
  if (err != EEXIST) {
    return system_failure(err);
  }
  return false;
}

void remove(const fs::path& path) { ::unlink(path.c_str()); }

// The step makes no difference here: both are worded as EEXIST.
std::unexpected<Error> name_taken_failure(Step /*step*/) { return system_failure(EEXIST); }

// Sparse: the blocks are taken as the chunks arrive.
Result<void> resize(const File& file, std::uint64_t size) {
  // ftruncate lengthens the file without writing, so ranges never written read back as zeros.
  if (::ftruncate(fd_of(file), static_cast<off_t>(size)) != 0) {
    return system_failure(errno);
  }
  return {};
}

Result<std::size_t> read_some(const File& file, std::span<std::uint8_t> out) {
  for (;;) {
    // EINTR is retried; a 0 is passed up as the end of the file.
    const ssize_t n = ::read(fd_of(file), out.data(), out.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return system_failure(errno);
    }
  }
}

Result<std::size_t> read_some_at(const File& file, std::uint64_t offset,
                                 std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::pread(fd_of(file), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return system_failure(errno);
    }
  }
}

Result<std::size_t> write_some_at(const File& file, std::uint64_t offset,
                                  std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::pwrite(fd_of(file), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    // A pwrite that takes nothing from a non-empty buffer is reported as no space, so write_at's
    // loop cannot spin.
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      return system_failure(ENOSPC);
    }
    if (errno != EINTR) {
      return system_failure(errno);
    }
  }
}

Result<void> flush(const File& file) {
  // fdatasync flushes the data and the metadata needed to read it back, such as the size.
  if (::fdatasync(fd_of(file)) != 0) {
    return system_failure(errno);
  }
  return {};
}

std::uint64_t process_number() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace vx::xfer::native
