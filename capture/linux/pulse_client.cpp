/*
 * Implements the sound-server client: connect() builds a threaded main loop and a context, starts
 * the loop's thread, then holds the loop lock and waits until the context is ready. sink() and
 * open_stream() each take the lock, send one request and block in wait(). wait() sleeps on the
 * loop until a callback signals, then checks its predicate again. Every callback here only records
 * a result and signals. wait() sets a timer so no wait outlasts its limit, and it stops early once
 * the context leaves a good state. Streams and the client clear their state callbacks before they
 * are released.
 */
#include "pulse_client.hpp"

#include <fmt/format.h>

#include <utility>

namespace vx::capture::pulse {
namespace {

// Long enough for a busy server, short enough that a hung one does not stall the
// start of hosting or of a session for long.
constexpr std::chrono::milliseconds kServerWait{3000};

// Wakes every thread blocked in pa_threaded_mainloop_wait; the 0 means the event thread does not
// wait for a woken thread to accept.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// True for formats wider than 16 bits, so for example an S24_32LE sink gets a float stream, while
// S16LE or U8 fall back to 16-bit integers.
bool wants_float(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return true;
    default:
      return false;
  }
}

// Lives on sink()'s stack and is written by on_sink_info on the event thread, so the callback may
// touch it only while sink() is still waiting.
struct SinkQuery {
  pa_threaded_mainloop* loop = nullptr;
  bool done = false;
  bool found = false;
  SinkInfo info;
};

// Called once with the sink and then once with eol set, or on failure only with a null sink and a
// negative eol; only the first sink is kept.
void on_sink_info(pa_context*, const pa_sink_info* sink, int eol, void* userdata) {
  auto* query = static_cast<SinkQuery*>(userdata);
  if (sink != nullptr && !query->found) {
    query->found = true;
    query->info.name = sink->name;
    // A missing monitor name becomes an empty string, because a null pointer may not be assigned
    // to std::string.
    query->info.monitor = sink->monitor_source_name != nullptr ? sink->monitor_source_name : "";
    query->info.format.rate = sink->sample_spec.rate;
    query->info.format.channels = sink->sample_spec.channels;
    query->info.format.is_float = wants_float(sink->sample_spec.format);
    query->info.format.map = sink->channel_map;
  }
  // Ending on a null sink as well lets a failed lookup finish the wait at once instead of running
  // out the time limit.
  if (eol != 0 || sink == nullptr) {
    query->done = true;
  }
  signal_loop(query->loop);
}

struct TimeLimit {
  pa_threaded_mainloop* loop = nullptr;
  bool expired = false;
};

void on_time_limit(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* limit = static_cast<TimeLimit*>(userdata);
  limit->expired = true;
  signal_loop(limit->loop);
}

}  // namespace

// Samples are native-endian whatever order the sink uses; channels narrow to the 8-bit field of
// pa_sample_spec.
pa_sample_spec DeviceFormat::sample_format() const {
  return pa_sample_spec{.format = is_float ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE,
                        .rate = rate,
                        .channels = static_cast<std::uint8_t>(channels)};
}

// For example, 2 float channels give 2 × 4 = 8 bytes and 2 integer channels give 2 × 2 = 4.
std::size_t DeviceFormat::frame_bytes() const {
  return static_cast<std::size_t>(channels) * (is_float ? sizeof(float) : sizeof(std::int16_t));
}

void PulseClient::FreeLoop::operator()(pa_threaded_mainloop* loop) const {
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

// The callback is cleared first so the disconnect does not signal into a loop that may already be
// going away.
void PulseClient::ReleaseContext::operator()(pa_context* context) const {
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

PulseClient::~PulseClient() {
  // The event thread must be gone before the context it serves is released.
  if (loop_) {
    pa_threaded_mainloop_stop(loop_.get());
  }
  context_.reset();
}

DesktopResult<std::unique_ptr<PulseClient>> PulseClient::connect(const AudioPlace& place) {
  auto fail = [](std::string text) {
    return desktop_error(DesktopError::Kind::Audio, fmt::format("connect: {}", text));
  };
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<PulseClient> client(new PulseClient());
  client->loop_.reset(pa_threaded_mainloop_new());
  if (!client->loop_) {
    return fail("cannot create the event loop");
  }
  client->context_.reset(
      pa_context_new(pa_threaded_mainloop_get_api(client->loop_.get()), "Velantrix"));
  if (!client->context_) {
    return fail("cannot create the context");
  }
  // Each state change wakes the waiting thread so wait() sees READY or a failure.
  pa_context_set_state_callback(
      client->context_.get(),
      [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
      client->loop_.get());
  // A null server lets the library take the server from the environment.
  const char* server = place.server.empty() ? nullptr : place.server.c_str();
  // No server is spawned when none runs; the call only starts the handshake, which finishes on the
  // event thread.
  if (pa_context_connect(client->context_.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(pa_strerror(pa_context_errno(client->context_.get())));
  }
  if (pa_threaded_mainloop_start(client->loop_.get()) < 0) {
    return fail("cannot start the event loop");
  }
  // wait() needs the lock; it is dropped when connect returns.
  LoopLock lock(client->loop());
  pa_context* context = client->context_.get();
  const bool ready = client->wait(
      [context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, kServerWait);
  // A context still in a good state after the wait means the time ran out; otherwise errno holds
  // the server's reason.
  if (!ready) {
    return fail(PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ? "the server does not answer"
                                                                  : client->error_text());
  }
  return client;
}

bool PulseClient::wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  TimeLimit time_limit{.loop = loop_.get()};
  // The deadline is in microseconds on the library's clock: the 3000 ms limit adds 3,000,000.
  pa_time_event* timer = pa_context_rttime_new(
      context_.get(),
      pa_rtclock_now() + static_cast<pa_usec_t>(
                             std::chrono::duration_cast<std::chrono::microseconds>(limit).count()),
      on_time_limit, &time_limit);
  bool result = false;
  while (true) {
    if (done()) {
      result = true;
      break;
    }
    if (time_limit.expired || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
      break;
    }
    // Releases the lock while asleep and retakes it before returning, so the callbacks can run
    // meanwhile.
    pa_threaded_mainloop_wait(loop_.get());
  }
  // Freed on every exit, so the timer can never write into time_limit after this frame is gone.
  if (timer != nullptr) {
    pa_threaded_mainloop_get_api(loop_.get())->time_free(timer);
  }
  return result;
}

std::string PulseClient::error_text() {
  const int code = pa_context_errno(context_.get());
  // PA_OK means no failure was recorded, which is reported as a terminated connection.
  return pa_strerror(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
}

bool PulseClient::connected() { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; }

DesktopResult<SinkInfo> PulseClient::sink(const std::string& name) {
  LoopLock lock(loop());
  SinkQuery query;
  query.loop = loop();
  pa_operation* operation = pa_context_get_sink_info_by_name(
      context_.get(), name.empty() ? "@DEFAULT_SINK@" : name.c_str(), on_sink_info, &query);
  if (operation == nullptr) {
    return desktop_error(DesktopError::Kind::Audio, fmt::format("connect: {}", error_text()));
  }
  const bool answered = wait([&query] { return query.done; }, kServerWait);
  // On a timeout the operation is cancelled so on_sink_info never writes into the query after it
  // leaves scope.
  if (!answered) {
    // The callback must not fire into the finished query.
    pa_operation_cancel(operation);
  }
  pa_operation_unref(operation);
  if (!answered) {
    return desktop_error(
        DesktopError::Kind::Audio,
        fmt::format("connect: {}", connected() ? "the server does not answer" : error_text()));
  }
  // Answered with no sink: the default sink is missing, or the named sink does not exist.
  if (!query.found) {
    return desktop_error(DesktopError::Kind::Audio,
                         fmt::format("connect: {}", name.empty() ? "no default sink"
                                                                 : pa_strerror(PA_ERR_NOENTITY)));
  }
  return query.info;
}

DesktopResult<PulseStream> PulseClient::open_stream(
    const char* step, const DeviceFormat& format,
    const std::function<int(pa_stream*)>& connect_stream) {
  LoopLock lock(loop());
  const pa_sample_spec sample = format.sample_format();
  pa_stream* raw = pa_stream_new(context_.get(), "Velantrix sound", &sample, &format.map);
  if (raw == nullptr) {
    return desktop_error(DesktopError::Kind::Audio, fmt::format("stream: {}", error_text()));
  }
  // The stream is wrapped at once, so every early return below disconnects and releases it.
  PulseStream stream(loop(), raw);
  pa_stream_set_state_callback(
      raw, [](pa_stream*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
      loop());
  // A negative status from the caller's attach is a failure and is reported under the caller's
  // step name.
  if (connect_stream(raw) < 0) {
    return desktop_error(DesktopError::Kind::Audio, fmt::format("{}: {}", step, error_text()));
  }
  // The result is not used; the state checked next covers success, timeout and failure alike.
  wait([raw] { return pa_stream_get_state(raw) != PA_STREAM_CREATING; }, kServerWait);
  if (pa_stream_get_state(raw) != PA_STREAM_READY) {
    return desktop_error(DesktopError::Kind::Audio,
                         fmt::format("start: {}", PA_STREAM_IS_GOOD(pa_stream_get_state(raw))
                                                      ? "the server does not answer"
                                                      : error_text()));
  }
  return stream;
}

PulseStream::~PulseStream() {
  // A moved-from stream holds null and has nothing to release.
  if (stream_ == nullptr) {
    return;
  }
  LoopLock lock(loop_);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  // Only a stream still in a good state is disconnected; a failed or terminated one is just
  // unreferenced.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
    pa_stream_disconnect(stream_);
  }
  pa_stream_unref(stream_);
}

bool PulseStream::good() const {
  return pa_stream_get_state(stream_) == PA_STREAM_READY &&
         pa_context_get_state(pa_stream_get_context(stream_)) == PA_CONTEXT_READY;
}

}  // namespace vx::capture::pulse
