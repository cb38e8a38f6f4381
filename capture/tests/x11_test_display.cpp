/*
 * Implements the helpers the X11 tests share. They find and open the test display named by
 * VX_TEST_DISPLAY, and they keep processes apart on that display with an flock on a per-display
 * file under /tmp. They also make a mapped window of one colour, and wait on a condition or on the
 * event queue against a deadline. Last, they run a private Xvfb whose display number is read back
 * from a pipe. PaintedWindow relies on next_event_of to wait for its first Expose before the
 * constructor returns. PrivateXvfb::start blocks until the spawned server reports its number, and
 * the destructor terminates and reaps it.
 */
#include "x11_test_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vx::capture::testing {

const char* test_display_name() {
  const char* name = std::getenv("VX_TEST_DISPLAY");
  // An empty value counts as unset, which makes LockedDisplayTest skip.
  return name != nullptr && *name != '\0' ? name : nullptr;
}

DisplayPtr open_test_display() { return DisplayPtr(XOpenDisplay(test_display_name())); }

DisplayLock::DisplayLock(const char* display_name) {
  std::string path = "/tmp/vx-x11-tests-";
  // A slash would turn the name into a path, so each one becomes '_'; a display ":1" gives
  // /tmp/vx-x11-tests-:1.lock.
  for (const char* c = display_name; *c != '\0'; ++c) path += (*c == '/' ? '_' : *c);
  // Every process on the same display opens the same file; if the open fails, fd_ stays -1 and no
  // lock is taken.
  fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    // flock blocks until other holders release the file. An interrupted wait is retried, and any
    // other error leaves the object without the lock.
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

DisplayLock::~DisplayLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

PaintedWindow::PaintedWindow(Display* display, int x, int y, unsigned width, unsigned height,
                             unsigned long rgb, long event_mask)
    : display_(display) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = rgb;
  // ExposureMask is always added, whatever mask the caller passes, so the constructor can wait for
  // the first Expose.
  attributes.event_mask = event_mask | ExposureMask;
  window_ = XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0,
                          CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display, window_);
  // Sends the create and map requests and waits until the server has processed them.
  XSync(display, False);
  // Mapped is not yet painted: the background is drawn by the time Expose arrives.
  next_event_of(display, {Expose});
}

PaintedWindow::~PaintedWindow() {
  XDestroyWindow(display_, window_);
  // Waits for the destroy to be processed, so the window is off the screen when the destructor
  // returns.
  XSync(display_, False);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is checked only after done() fails, and the condition is polled every 2 ms.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::optional<XEvent> next_event_of(Display* display, std::initializer_list<int> types,
                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Queued events are drained first. An event of another type is removed from the queue and not
    // put back.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      for (int type : types) {
        if (event.type == type) return event;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A remainder under 1 ms truncates to 0 and ends the wait.
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    // Sleeps until the connection has data or the time left runs out; the outer loop then lets
    // XPending read what arrived.
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

std::optional<PrivateXvfb> PrivateXvfb::start() {
  std::array<int, 2> pipe_fds{};
  // With O_CLOEXEC neither end reaches the server, except the copy that dup2 places at descriptor
  // 3, which does not inherit the flag.
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return std::nullopt;
  // The server picks a free display number and writes it to the pipe when ready.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // "-displayfd 3" in the arguments below names this descriptor.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  // The server's stdout and stderr are discarded.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"Xvfb",       "-displayfd", "3",   "-screen", "0",
                                "320x240x24", "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed so that the read loop sees end of file if the server exits
  // without writing.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  // Made before the read, so a return below destroys it and so kills and reaps the spawned server.
  PrivateXvfb server(pid, "");
  std::string number;
  char c = 0;
  // The loop reads one byte at a time up to the newline. It stops after 10 s without data, or at
  // end of file or an error.
  pollfd fd{pipe_fds[0], POLLIN, 0};
  while (poll(&fd, 1, 10000) > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(pipe_fds[0]);
  if (number.empty()) return std::nullopt;
  // A reported "99" gives ":99".
  server.name_ = ":" + number;
  return server;
}

// Setting the source's pid to -1 makes its destructor skip the kill.
PrivateXvfb::PrivateXvfb(PrivateXvfb&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

PrivateXvfb::~PrivateXvfb() { kill_now(); }

void PrivateXvfb::kill_now() {
  // A moved-from object, or a second call, does nothing.
  if (pid_ <= 0) return;
  // TERM lets the server remove its socket and lock file; clients see the
  // connection break all the same.
  kill(pid_, SIGTERM);
  // Blocks until the child has exited and reaps it.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace vx::capture::testing
