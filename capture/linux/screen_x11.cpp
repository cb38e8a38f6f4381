#include "screen_x11.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "cursor.hpp"
#include "vx/capture/facilities.hpp"
#include "x11_errors.hpp"
#include "x11_image.hpp"
#include "x11_outputs.hpp"

namespace vx::capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDamageWait = std::chrono::milliseconds(8);

std::unexpected<DesktopError> display_error(std::string text) {
  return desktop_error(DesktopError::Kind::Display, std::move(text));
}

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

// Everything one opening of the capture made, dropped together when the capture
// re-opens. Server-side objects (damage, regions) belong to the connection and go
// with it; the image reader is declared after the connection so it goes first.
struct CaptureState {
  explicit CaptureState(x11::X11Connection opened) : connection(std::move(opened)) {}

  x11::X11Connection connection;
  std::optional<x11::RootImageReader> reader;
  CaptureRegion region;
  std::vector<DisplayOutput> outputs;
  int damage_event_base = 0;
  int randr_event_base = -1;
  Damage damage = None;
  XserverRegion damaged_parts = None;
  XserverRegion region_area = None;
  bool have_cursor = false;
  bool first = true;
  x11::ImageHistory history;
};

// Damage regions and the cursor image both need XFixes 2; the version must be
// asked before any XFixes request.
bool have_xfixes2(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return XFixesQueryExtension(display, &event_base, &error_base) &&
         XFixesQueryVersion(display, &major, &minor) && major >= 2;
}

void start_damage_tracking(CaptureState& state) {
  Display* display = state.connection.get();
  int error_base = 0;
  if (!XDamageQueryExtension(display, &state.damage_event_base, &error_base)) return;
  int major = 0;
  int minor = 0;
  if (!XDamageQueryVersion(display, &major, &minor)) return;
  XRectangle area{static_cast<short>(state.region.left), static_cast<short>(state.region.top),
                  static_cast<unsigned short>(state.region.width),
                  static_cast<unsigned short>(state.region.height)};
  state.region_area = XFixesCreateRegion(display, &area, 1);
  state.damaged_parts = XFixesCreateRegion(display, nullptr, 0);
  state.damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
}

void watch_screen_layout(CaptureState& state) {
  Display* display = state.connection.get();
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (XRRQueryExtension(display, &state.randr_event_base, &error_base) &&
      XRRQueryVersion(display, &major, &minor)) {
    XRRSelectInput(display, DefaultRootWindow(display),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  } else {
    state.randr_event_base = -1;
  }
}

DesktopResult<std::unique_ptr<CaptureState>> open_state(std::uint32_t output_index,
                                                        const X11CaptureOptions& options) {
  auto connection = x11::X11Connection::open(options.display_name);
  if (!connection) return display_error(connection.error());
  auto state = std::make_unique<CaptureState>(std::move(*connection));
  Display* display = state->connection.get();
  state->outputs = x11::active_outputs(display);
  if (options.fixed_region) {
    state->region = *options.fixed_region;
  } else if (output_index == kWholeDesktop) {
    state->region = x11::whole_root(display);
  } else {
    if (output_index >= state->outputs.size()) {
      return display_error(
          fmt::format("output {} not found ({} outputs)", output_index, state->outputs.size()));
    }
    state->region = state->outputs[output_index].region;
  }
  auto reader = x11::RootImageReader::create(display, state->region, options.allow_shm);
  if (!reader) return display_error(reader.error());
  state->reader.emplace(std::move(*reader));
  // A refused shared-memory attach is expected on remote displays; it is not an
  // error of the capture.
  (void)state->connection.take_protocol_error();
  watch_screen_layout(*state);
  // Without XFixes 2 or XDamage every call copies a frame and no pointer is drawn.
  state->have_cursor = have_xfixes2(display);
  if (state->have_cursor) start_damage_tracking(*state);
  XSync(display, False);
  if (state->connection.lost()) return display_error("display connection lost");
  return state;
}

class X11ScreenCapture final : public ScreenCapture {
 public:
  X11ScreenCapture(std::uint32_t output_index, const X11CaptureOptions& options,
                   std::unique_ptr<CaptureState> state)
      : output_index_(output_index), options_(options), state_(std::move(state)) {}

  DesktopResult<bool> next_frame(CapturedFrame& frame) override {
    if (state_->connection.lost()) return display_error("display connection lost");
    bool changed = std::exchange(state_->first, false);
    x11::RowSpan damaged_rows;
    if (changed) damaged_rows = all_rows();
    const auto deadline = Clock::now() + kDamageWait;
    while (true) {
      const Events events = drain_events();
      if (state_->connection.lost()) return display_error("display connection lost");
      if (events.layout_changed) return reopen();
      if (events.damaged) {
        if (const auto rows = damage_inside_region()) {
          damaged_rows = damaged_rows.joined(*rows);
          changed = true;
        }
      }
      // Without damage tracking there is no way to tell: every call is a change.
      if (changed || state_->damage == None) {
        if (!changed) damaged_rows = all_rows();
        changed = true;
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) break;
      wait_for_server(deadline - now);
    }
    std::optional<CursorImage> cursor = fetch_cursor();
    if (cursor) seen_cursor_ = *cursor;
    if (pointer_out_) cursor.reset();
    if (!changed && !cursor_moved(cursor)) return false;
    // Only what changed is read from the server and copied into the buffer; a
    // pointer that only moved needs no read at all.
    x11::RootImageReader& reader = *state_->reader;
    if (!reader.reads_rows()) damaged_rows = all_rows();
    if (!reader.refresh(damaged_rows)) return read_failed();
    const bool pointer_drawn = cursor && cursor_overlaps(*cursor, state_->region);
    const std::uint64_t serial =
        state_->history.add(damaged_rows, pointer_drawn ? pointer_rows(*cursor) : x11::RowSpan{});
    reader.copy_into(frame, state_->history.stale_rows(frame.serial));
    frame.serial = serial;
    frame.changed_since = state_->history.changes_of_newest();
    if (pointer_drawn) draw_cursor(*cursor, state_->region, frame);
    drawn_cursor_ = std::move(cursor);
    return true;
  }

  CaptureRegion region() const override { return state_->region; }
  bool waits_for_change() const override { return state_->damage != None; }
  std::vector<DisplayOutput> outputs() const override { return state_->outputs; }
  std::uint32_t shown_output() const override { return output_index_; }
  bool shows_whole_desktop() const override { return true; }

  bool leave_pointer_out(bool out) override {
    out = out && state_->have_cursor;
    if (out != pointer_out_) {
      pointer_out_ = out;
      // The next frame must show the change even on a still desktop.
      state_->first = true;
    }
    return pointer_out_;
  }

  std::optional<PointerState> pointer() const override {
    if (!seen_cursor_) return std::nullopt;
    const CursorImage& c = *seen_cursor_;
    refresh_shape(c);
    return PointerState{.x = c.x + static_cast<std::int32_t>(c.hot_x),
                        .y = c.y + static_cast<std::int32_t>(c.hot_y),
                        .visible = shape_visible_,
                        .shape_serial = c.serial,
                        .shape = shape_};
  }

 private:
  struct Events {
    bool damaged = false;
    bool layout_changed = false;
  };

  Display* display() const { return state_->connection.get(); }

  Events drain_events() {
    Events events;
    while (XPending(display()) > 0) {
      XEvent event;
      XNextEvent(display(), &event);
      if (event.type == state_->damage_event_base + XDamageNotify) {
        events.damaged = true;
      } else if (state_->randr_event_base >= 0 &&
                 (event.type == state_->randr_event_base + RRScreenChangeNotify ||
                  event.type == state_->randr_event_base + RRNotify)) {
        events.layout_changed = true;
      }
    }
    return events;
  }

  x11::RowSpan all_rows() const { return {0, state_->region.height}; }

  // Rows of the region covered by `height` desktop rows from desktop row `top`.
  x11::RowSpan rows_within(std::int64_t top, std::int64_t height) const {
    const auto clamp = [&](std::int64_t row) {
      return static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(row - state_->region.top, 0, state_->region.height));
    };
    return {clamp(top), clamp(top + height)};
  }

  x11::RowSpan pointer_rows(const CursorImage& cursor) const {
    return rows_within(cursor.y, cursor.height);
  }

  // Moves all damage so far into one region and keeps only what lies inside ours;
  // later damage raises a new event. The rows it spans, in the region's terms, or
  // nothing when none of it lies inside.
  std::optional<x11::RowSpan> damage_inside_region() {
    XDamageSubtract(display(), state_->damage, None, state_->damaged_parts);
    XFixesIntersectRegion(display(), state_->damaged_parts, state_->damaged_parts,
                          state_->region_area);
    int count = 0;
    XRectangle bounds{};
    std::unique_ptr<XRectangle, XFreeDeleter> rectangles(
        XFixesFetchRegionAndBounds(display(), state_->damaged_parts, &count, &bounds));
    if (count <= 0) return std::nullopt;
    return rows_within(bounds.y, bounds.height);
  }

  void wait_for_server(Clock::duration left) {
    pollfd fd{ConnectionNumber(display()), POLLIN, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
    // Interrupted or woken: either way the loop drains events and checks the time.
    ppoll(&fd, 1, &timeout, nullptr);
  }

  std::optional<CursorImage> fetch_cursor() {
    if (!state_->have_cursor) return std::nullopt;
    std::unique_ptr<XFixesCursorImage, XFreeDeleter> image(XFixesGetCursorImage(display()));
    if (!image) return std::nullopt;
    CursorImage cursor{.x = image->x - image->xhot,
                       .y = image->y - image->yhot,
                       .width = image->width,
                       .height = image->height,
                       .hot_x = image->xhot,
                       .hot_y = image->yhot,
                       .serial = image->cursor_serial,
                       .argb = {}};
    // The shape only changes with the serial: reuse the converted pixels.
    if (seen_cursor_ && seen_cursor_->serial == cursor.serial &&
        seen_cursor_->width == cursor.width && seen_cursor_->height == cursor.height) {
      cursor.argb = seen_cursor_->argb;
    } else {
      const std::size_t count = std::size_t{image->width} * image->height;
      cursor.argb.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        cursor.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
      }
    }
    return cursor;
  }

  bool cursor_moved(const std::optional<CursorImage>& cursor) const {
    if (!cursor) return false;
    const bool was_visible = drawn_cursor_ && cursor_overlaps(*drawn_cursor_, state_->region);
    const bool is_visible = cursor_overlaps(*cursor, state_->region);
    if (!was_visible && !is_visible) return false;
    return !drawn_cursor_ || drawn_cursor_->x != cursor->x || drawn_cursor_->y != cursor->y ||
           drawn_cursor_->serial != cursor->serial;
  }

  // The shape shared with pointer(), made again only when the serial changes.
  void refresh_shape(const CursorImage& c) const {
    if (shape_ && shape_serial_ == c.serial) return;
    auto shape = std::make_shared<PointerShape>();
    shape->width = c.width;
    shape->height = c.height;
    shape->hot_x = c.hot_x;
    shape->hot_y = c.hot_y;
    shape->argb = c.argb;
    // Programs hide the pointer by giving it an empty shape.
    shape_visible_ = std::ranges::any_of(c.argb, [](std::uint32_t p) { return (p >> 24) != 0; });
    shape_ = std::move(shape);
    shape_serial_ = c.serial;
  }

  DesktopResult<bool> reopen() {
    auto fresh = open_state(output_index_, options_);
    // An output that went away leaves the primary one on show.
    if (!fresh && output_index_ != 0 && output_index_ != kWholeDesktop) {
      output_index_ = 0;
      fresh = open_state(output_index_, options_);
    }
    if (!fresh) return std::unexpected(fresh.error());
    state_ = std::move(*fresh);
    drawn_cursor_.reset();
    return false;
  }

  // The server refuses a read that reaches outside the screen, which happens when
  // the screen shrank before its notification reached us: re-open like a layout
  // change. If the layout is unchanged, the failure is real.
  DesktopResult<bool> read_failed() {
    if (state_->connection.lost()) return display_error("display connection lost");
    const auto reason = state_->connection.take_protocol_error().value_or("no reply");
    const CaptureRegion before = state_->region;
    auto reopened = reopen();
    if (!reopened) return reopened;
    if (state_->region == before)
      return display_error(fmt::format("screen read failed: {}", reason));
    return false;
  }

  std::uint32_t output_index_;
  X11CaptureOptions options_;
  std::unique_ptr<CaptureState> state_;
  std::optional<CursorImage> drawn_cursor_;
  std::optional<CursorImage> seen_cursor_;
  bool pointer_out_ = false;
  mutable std::shared_ptr<const PointerShape> shape_;
  mutable std::uint64_t shape_serial_ = 0;
  mutable bool shape_visible_ = false;
};

}  // namespace

DesktopResult<std::unique_ptr<ScreenCapture>> open_x11_screen_capture(
    std::uint32_t output_index, const X11CaptureOptions& options) {
  auto state = open_state(output_index, options);
  if (!state) return std::unexpected(state.error());
  return std::make_unique<X11ScreenCapture>(output_index, options, std::move(*state));
}

DesktopResult<std::unique_ptr<ScreenCapture>> open_screen_capture(std::uint32_t output_index) {
  return open_x11_screen_capture(output_index, X11CaptureOptions{});
}

void init_desktop_threads() {
  XInitThreads();
  x11::install_error_handlers();
}

}  // namespace vx::capture
