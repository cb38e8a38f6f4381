#pragma once
// The few things the real disk asks of the operating system. The naming, the order
// of steps and the checks live once in disk_common.cpp; each platform answers these
// calls over its own handles (a descriptor, or a HANDLE with wide-character paths)
// and words errors in the system's own text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "vx/core/error.hpp"
#include "vx/xfer/disk.hpp"

namespace vx::xfer::native {

// A file descriptor or a HANDLE, whichever the platform has. Both systems answer a
// failed open with -1 (INVALID_HANDLE_VALUE is -1 as a pointer), so -1 means none.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// Closes now; the system's text when it reports a failure (some file systems report
// a failed write-back only here).
Result<void> close(Handle handle);

// Sole owner of an open file; closed when the owner goes away.
class File {
 public:
  File() = default;
  explicit File(Handle handle) : handle_(handle) {}
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { reset(); }

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != kNoHandle; }
  void reset() {
    if (handle_ != kNoHandle) {
      (void)native::close(std::exchange(handle_, kNoHandle));
    }
  }
  Result<void> close() { return native::close(std::exchange(handle_, kNoHandle)); }

 private:
  Handle handle_ = kNoHandle;
};

// What the path names, without following a symbolic link.
Result<SourceInfo> inspect(const std::filesystem::path& path);

// Opened for reading, neither following a link nor blocking on a device swapped in
// after inspect; "це не файл" when the path no longer names a regular file.
Result<File> open_regular(const std::filesystem::path& path);

// Opens an existing regular file for reading and writing without following a link;
// "це не файл" when the name is anything else.
Result<File> open_existing(const std::filesystem::path& path);

// Creates the file for reading and writing unless anything answers to the name (a
// link whose target is gone too); nullopt when the name is taken.
Result<std::optional<File>> create_new(const std::filesystem::path& path);

// Whether anything at all answers to the name, a link whose target is gone too.
bool name_taken(const std::filesystem::path& path);

// Moves from to to unless something answers to to; false when the name is taken.
Result<bool> move_without_replacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Removes the file, as far as the system allows: for cleanup that cannot report.
void remove(const std::filesystem::path& path);

// The system's refusal of a taken name, as creating or moving would word it: what is
// reported once every name of the series has been tried.
enum class Step { create, move };
std::unexpected<Error> name_taken_failure(Step step);

// Sets the file's length; the blocks are taken as the chunks arrive where the file
// system allows.
Result<void> resize(const File& file, std::uint64_t size);

// One read from the current position: 0 at the end, otherwise at least one byte.
Result<std::size_t> read_some(const File& file, std::span<std::uint8_t> out);

// One positioned read: 0 at or past the end, otherwise at least one byte.
Result<std::size_t> read_some_at(const File& file, std::uint64_t offset,
                                 std::span<std::uint8_t> out);

// One positioned write of at least one byte; a write that takes nothing fails as a
// full disk.
Result<std::size_t> write_some_at(const File& file, std::uint64_t offset,
                                  std::span<const std::uint8_t> bytes);

// Flushes the file's data to the disk.
Result<void> flush(const File& file);

// Stands in for the numbers past the series' limit, so that two programs receiving
// into one folder take different names.
std::uint64_t process_number();

}  // namespace vx::xfer::native
