/*
 * Writes one line per request to standard output, a file opened for appending, or nowhere, and
 * flushes on request. Formatting happens outside the lock so only the fwrite is serialised, and
 * the destructor flushes what is still buffered.
 */
#include "access_log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "vx/core/text.hpp"

namespace vx::server {

Result<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& target) {
  // A null file makes write() and flush() return at once.
  if (target == "off") return std::unique_ptr<AccessLog>(new AccessLog(nullptr));
  if (target == "-") return std::unique_ptr<AccessLog>(new AccessLog({stdout, FileCloser{}}));
  // The "e" in the mode is the glibc flag for close-on-exec, so child processes do not inherit the
  // log descriptor.
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(target.c_str(), "ae"));
  if (!f) return fail(fill("cannot open access log {}: {}", target, std::strerror(errno)));
  return std::unique_ptr<AccessLog>(new AccessLog(std::move(f)));
}

AccessLog::~AccessLog() { flush(); }

void AccessLog::write(std::string_view remote, std::string_view method, std::string_view path,
                      int status, double millis) {
  if (!file_) return;
  // Paths are printed only up to 200 characters and without control bytes, so a
  // client cannot forge or flood log lines.
  std::string safe_path(path.substr(0, 200));
  for (char& c : safe_path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  const auto now = std::chrono::system_clock::now();
  const auto line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {} {} {} {} {:.2f}ms\n",
                                std::chrono::floor<std::chrono::seconds>(now), remote,
                                method.substr(0, 16), safe_path, status, millis);
  // Each line is written with one fwrite under the lock, so lines from different threads never
  // interleave.
  std::lock_guard guard(lock_);
  std::fwrite(line.data(), 1, line.size(), file_.get());
}

void AccessLog::flush() {
  if (!file_) return;
  std::lock_guard guard(lock_);
  std::fflush(file_.get());
}

}  // namespace vx::server
