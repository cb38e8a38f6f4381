/*
 * Starts a program with posix_spawnp, sending its standard output to a pipe and its standard input
 * and error to /dev/null. It then reads that pipe until end of file, while also polling a second,
 * non-blocking pipe that the stop callback writes one byte to. A stop request sends SIGTERM and
 * ends the reading early. Either way the child is reaped with waitpid and its status turned into
 * an exit code. Both pipes are close-on-exec, so the child keeps only the descriptors the spawn
 * actions give it.
 */
#include "vx/core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "vx/core/unique_fd.hpp"

extern char** environ;

namespace vx {
namespace {

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

int wait_child(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait; any other failure reports -1 as the exit code.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // A killed child maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137 and SIGTERM (15)
  // gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Result<ProgramOutput> run_program(const std::vector<std::string>& argv, std::stop_token stop) {
  if (argv.empty()) {
    // An empty argv names no program, so the system's invalid-argument text is returned.
    return fail(system_text(EINVAL));
  }
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return fail(system_text(errno));
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // A stop request wakes the read below through a pipe of its own.
  std::array<int, 2> wake{};
  if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(system_text(errno));
  }
  UniqueFd wake_read(wake[0]);
  UniqueFd wake_write(wake[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  // The dup2 copy on descriptor 1 does not carry close-on-exec, so the child keeps its output end
  // while the O_CLOEXEC original closes at exec.
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (spawned != 0) {
    return fail(system_text(spawned));
  }
  // Our copy of the write end must go, or the read below never sees the end.
  write_end.reset();

  // If a stop was requested before this point, the callback runs here at once, so the first poll
  // already sees the wake pipe readable.
  std::stop_callback on_stop(stop, [fd = wake_write.get()] { (void)!::write(fd, "x", 1); });

  ProgramOutput result;
  std::array<char, 4096> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{{{read_end.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // The wake pipe is checked before reading, so a stop wins even when output is waiting too.
    if (fds[1].revents != 0) {
      ::kill(pid, SIGTERM);
      break;
    }
    const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
    if (n > 0) {
      result.out.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  result.exit_code = wait_child(pid);
  return result;
}

}  // namespace vx
