#pragma once
// One line per request: time, client address, method, path, status, duration.
// Never headers or bodies, so no token or password reaches the log. Lines are
// buffered and flushed by flush() (called about once a second) and on shutdown.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vx/core/error.hpp"

namespace vx::server {

class AccessLog {
 public:
  // "-": standard output; "off": nothing; otherwise a file opened for appending.
  static Result<std::unique_ptr<AccessLog>> open(const std::string& target);
  ~AccessLog();

  void write(std::string_view remote, std::string_view method, std::string_view path, int status,
             double millis);
  void flush();

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const {
      if (f != nullptr && f != stdout) std::fclose(f);
    }
  };
  explicit AccessLog(std::unique_ptr<std::FILE, FileCloser> file) : file_(std::move(file)) {}

  std::mutex lock_;  // guards file_ writes
  std::unique_ptr<std::FILE, FileCloser> file_;
};

}  // namespace vx::server
