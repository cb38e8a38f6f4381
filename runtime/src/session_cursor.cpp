// The pointer for a viewer that draws it itself.
#include <algorithm>

#include "session_screen.hpp"

namespace vx::runtime {

void HostCursor::reset() { *this = HostCursor{}; }

// Records the shape the viewer reports holding; zero means it holds none. Known hashes form a
// most-recent-last list: a repeat is moved to the back, and past kCursorShapesKept the oldest
// falls off.
void HostCursor::viewer_holds(std::uint64_t shape, PathClock::time_point /*now*/) {
  viewer_shape_ = shape;
  if (shape == 0) return;
  std::erase(known_, shape);
  known_.push_back(shape);
  if (known_.size() > kCursorShapesKept) known_.pop_front();
}

void HostCursor::step(SessionPath& path, const ScreenFacts& screen, PathClock::time_point now) {
  const auto& pointer = screen.pointer;
  if (!pointer) return;
  // The hash is recomputed only when the serial or the shape pointer changes, not on every step.
  if (pointer->shape_serial != shape_serial_ || pointer->shape != shape_) {
    shape_serial_ = pointer->shape_serial;
    shape_ = pointer->shape;
    shape_hash_ = shape_ ? net::cursor_shape_hash(shape_->width, shape_->height, shape_->hot_x,
                                                  shape_->hot_y, shape_->argb)
                         : 0;
  }
  const capture::CaptureRegion region = screen.region;
  // Coordinates are made relative to the captured region, and a pointer without a shape is sent as
  // hidden.
  const net::Cursor place{.visible = pointer->visible && shape_ != nullptr,
                          .x = pointer->x - region.left,
                          .y = pointer->y - region.top,
                          .shape = shape_hash_,
                          .part = std::nullopt};
  // The place goes out on any change and otherwise every kCursorPlaceRefresh, so a lost Cursor
  // message is repaired by the next refresh.
  if (!last_place_ || *last_place_ != place || !place_sent_ ||
      now - *place_sent_ >= kCursorPlaceRefresh) {
    if (auto bytes = net::build_cursor(place)) {
      (void)path.send(net::MessageKind::Cursor, *bytes);
    }
    last_place_ = place;
    place_sent_ = now;
  }
  // Once the viewer reports this hash through viewer_holds, shape sending stops.
  if (!shape_ || viewer_shape_ == shape_hash_) return;
  // A shape the viewer has held may still be in its store: give it a moment to say so.
  const bool known = std::ranges::find(known_, shape_hash_) != known_.end();
  const bool fresh = shape_sent_hash_ != shape_hash_;
  if (fresh) {
    shape_sent_hash_ = shape_hash_;
    // A shape the viewer knew waits one kCursorShapeResend before the first send; an unknown one
    // has no time set and goes at once. After that it is resent every kCursorShapeResend until the
    // viewer reports holding it.
    shape_sent_ = known ? std::optional(now) : std::nullopt;
  }
  if (shape_sent_ && now - *shape_sent_ < kCursorShapeResend) return;
  send_shape(path, place);
  shape_sent_ = now;
}

void HostCursor::send_shape(SessionPath& path, const net::Cursor& place) {
  const capture::PointerShape& shape = *shape_;
  const std::size_t area = std::size_t{shape.width} * shape.height;
  // Rejects shapes whose pixels, size or hot spot do not fit the message limits or the shape
  // itself.
  if (shape.width == 0 || shape.height == 0 || shape.width > net::kMaxCursorSide ||
      shape.height > net::kMaxCursorSide || shape.argb.size() < area ||
      shape.hot_x >= shape.width || shape.hot_y >= shape.height) {
    return;  // nothing a viewer could draw; it keeps the shape it has
  }
  net::Cursor message = place;
  net::CursorPart part{.width = static_cast<std::uint16_t>(shape.width),
                       .height = static_cast<std::uint16_t>(shape.height),
                       .hot_x = static_cast<std::uint16_t>(shape.hot_x),
                       .hot_y = static_cast<std::uint16_t>(shape.hot_y),
                       .first = 0,
                       .pixels = {}};
  // Pixels are split into parts of at most kMaxCursorPart, each carrying the place too. With a
  // part size of 300, a 32×32 shape of 1024 pixels goes as parts starting at 0, 300, 600 and 900,
  // the last holding 124.
  for (std::size_t first = 0; first < area; first += net::kMaxCursorPart) {
    const std::size_t count = std::min(net::kMaxCursorPart, area - first);
    part.first = static_cast<std::uint32_t>(first);
    part.pixels.assign(shape.argb.begin() + static_cast<std::ptrdiff_t>(first),
                       shape.argb.begin() + static_cast<std::ptrdiff_t>(first + count));
    message.part = part;
    if (auto bytes = net::build_cursor(message)) {
      (void)path.send(net::MessageKind::Cursor, *bytes);
    }
  }
}

void ViewerScreenSteps::on_cursor(std::span<const std::uint8_t> payload) {
  auto cursor = net::parse_cursor(payload);
  if (!cursor) return;
  RemoteScreen& screen = state_.remote_screen;
  // The position stores are relaxed; the release increment of pointer_reports makes them visible
  // to a reader that acquires the count.
  screen.pointer_x.store(cursor->x, std::memory_order_relaxed);
  screen.pointer_y.store(cursor->y, std::memory_order_relaxed);
  screen.pointer_visible.store(cursor->visible, std::memory_order_relaxed);
  screen.pointer_reports.fetch_add(1, std::memory_order_release);
  if (cursor->shape == shape_) return;
  const auto cached =
      std::ranges::find_if(cache_, [&](const auto& shape) { return shape->hash == cursor->shape; });
  if (cached != cache_.end()) {
    show_shape(*cached);
  } else if (cursor->part) {
    take_part(cursor->shape, *cursor->part);
  }
}

void ViewerScreenSteps::take_part(std::uint64_t hash, const net::CursorPart& part) {
  // A part for another hash or geometry drops any half-built shape and starts over, with every
  // pixel missing.
  if (!building_ || building_->hash != hash || building_->width != part.width ||
      building_->height != part.height || building_->hot_x != part.hot_x ||
      building_->hot_y != part.hot_y) {
    building_ = std::make_shared<RemotePointerShape>();
    building_->width = part.width;
    building_->height = part.height;
    building_->hot_x = part.hot_x;
    building_->hot_y = part.hot_y;
    building_->hash = hash;
    missing_ = std::size_t{part.width} * part.height;
    building_->argb.assign(missing_, 0);
    arrived_.assign(missing_, false);
  }
  // The parser has checked that the part lies within the shape.
  for (std::size_t i = 0; i < part.pixels.size(); ++i) {
    const std::size_t at = part.first + i;
    // A repeated part fills its pixels again but does not count them twice, so missing_ reaches
    // zero only when each pixel has arrived.
    if (!arrived_[at]) {
      arrived_[at] = true;
      --missing_;
    }
    building_->argb[at] = part.pixels[i];
  }
  if (missing_ > 0) return;
  // Moving the shape out means the next part starts a fresh build, whether or not this one passes
  // the hash check.
  auto done = std::move(building_);
  // Parts of two shapes under one name would make a third: only the named one shows.
  if (net::cursor_shape_hash(done->width, done->height, done->hot_x, done->hot_y, done->argb) ==
      hash) {
    show_shape(std::move(done));
  }
}

void ViewerScreenSteps::show_shape(std::shared_ptr<const RemotePointerShape> shape) {
  shape_ = shape->hash;
  // The cache is kept most-recent-last without duplicates, so the oldest shape is the one dropped;
  // the store then publishes the shape to readers of the remote screen.
  std::erase_if(cache_, [&](const auto& kept) { return kept->hash == shape->hash; });
  cache_.push_back(shape);
  if (cache_.size() > kCursorShapesKept) cache_.pop_front();
  state_.remote_screen.pointer_shape.store(std::move(shape));
}

}  // namespace vx::runtime
