#pragma once
// One connection to the sound server with its own event thread (the threaded main
// loop), shared by the loopback capture and the output back-ends. The session
// thread only ever takes the loop's lock for a short, non-waiting step; the waits
// for the server happen while a device is being opened, each with a time limit.
//
// Ownership: a PulseStream must be dropped before the PulseClient it came from
// (declare the client first). Both are used by one thread only.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "vx/capture/audio.hpp"

namespace vx::capture::pulse {

// What a device stream carries: the sink's own rate and channel layout, with
// samples as 32-bit floats or 16-bit integers.
struct DeviceFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool is_float = false;
  pa_channel_map map{};

  pa_sample_spec sample_format() const;
  std::size_t frame_bytes() const;
};

struct SinkInfo {
  std::string name;
  std::string monitor;
  DeviceFormat format;
};

// Holds the event thread's lock for one scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

class PulseStream;

class PulseClient {
 public:
  // Connects to place.server (the environment's server when empty). Failures are
  // "connect: {}" with the server's error text.
  static DesktopResult<std::unique_ptr<PulseClient>> connect(const AudioPlace& place);
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  // The named sink, or the default sink when the name is empty.
  DesktopResult<SinkInfo> sink(const std::string& name);

  // Makes a stream in the given format, lets connect_stream attach it (under the
  // lock; returns the library's status), and waits until it runs. A failing
  // attach is "{step}: {}", a stream that does not come up "start: {}".
  DesktopResult<PulseStream> open_stream(const char* step, const DeviceFormat& format,
                                         const std::function<int(pa_stream*)>& connect_stream);

  pa_threaded_mainloop* loop() { return loop_.get(); }
  // The server's text for the last failure; a lost connection when none is recorded.
  std::string error_text();
  bool connected();

 private:
  struct FreeLoop {
    void operator()(pa_threaded_mainloop* loop) const;
  };
  struct ReleaseContext {
    void operator()(pa_context* context) const;
  };

  PulseClient() = default;
  // Waits under the lock until done() holds, the time runs out or the
  // connection fails; true when done() held.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit);

  std::unique_ptr<pa_threaded_mainloop, FreeLoop> loop_;
  std::unique_ptr<pa_context, ReleaseContext> context_;
};

// A record or playback stream of one client; detached and released on drop.
class PulseStream {
 public:
  PulseStream(pa_threaded_mainloop* loop, pa_stream* stream) : loop_(loop), stream_(stream) {}
  PulseStream(PulseStream&& other) noexcept
      : loop_(other.loop_), stream_(std::exchange(other.stream_, nullptr)) {}
  PulseStream& operator=(PulseStream&&) = delete;
  PulseStream(const PulseStream&) = delete;
  ~PulseStream();

  pa_stream* get() const { return stream_; }
  // Call under the loop's lock.
  bool good() const;

 private:
  pa_threaded_mainloop* loop_;
  pa_stream* stream_;
};

}  // namespace vx::capture::pulse
