// The remote view's arithmetic: layouts, pointer mapping, key table, modifiers.
#include <GLFW/glfw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "remote_view.hpp"

namespace vx::app::ui {
namespace {

// Negative gaps become zero, so a picture larger than the view is never given a negative offset.
Vec2 max0(Vec2 v) { return {std::max(v.x, 0.0), std::max(v.y, 0.0)}; }
// Centring offset: a view 1000×600 with inner 800×600 gives (100, 0); an inner larger than the
// view gives 0.
Vec2 half_gap(Vec2 view, Vec2 inner) {
  return max0({(view.x - inner.x) / 2, (view.y - inner.y) / 2});
}
Vec2 smaller(Vec2 a, Vec2 b) { return {std::min(a.x, b.x), std::min(a.y, b.y)}; }

// The picture scaled to fit inside the view, aspect kept.
Vec2 fitted(Vec2 texture, Vec2 view) {
  // f is the picture's aspect. Texture 1920×1080 (f≈1.778) in view 1000×800 (1.25): f is not
  // smaller, so width limits and the result is {1000, 562.5}.
  const double f = texture.x / texture.y;
  return f < view.x / view.y ? Vec2{view.y * f, view.y} : Vec2{view.x, view.x / f};
}

ViewLayout fit(Vec2 texture, Vec2 view) {
  const Vec2 f = fitted(texture, view);
  // Where std::min gives NaN, the fitted value is kept instead.
  Vec2 size = smaller(f, view);
  if (std::isnan(size.x)) {
    size.x = f.x;
  }
  if (std::isnan(size.y)) {
    size.y = f.y;
  }
  // The offset centres f, not the capped size, and the whole texture is visible.
  return {half_gap(view, f), size, {0, 0}, texture};
}

// Scales the picture to cover the view and crops the excess. Texture 1920×1080, view 1000×1000:
// cover is {1777.8, 1000}, part is 1080×1080 texture pixels, starting at half_gap {420, 0}.
ViewLayout fill(Vec2 texture, Vec2 view) {
  const double f = texture.x / texture.y;
  const Vec2 cover = view.x / view.y > f ? Vec2{view.x, view.x / f} : Vec2{view.y * f, view.y};
  const Vec2 part{view.x * texture.x / cover.x, view.y * texture.y / cover.y};
  return {{0, 0}, view, half_gap(texture, part), smaller(part, texture)};
}

// Pan picks which part shows when the texture overflows. Texture 2560×1440, view 1000×800, pan
// (0.5, 0.5): overflow 1560×640, visible_from (780, 320), offset 0. A smaller texture is centred,
// and pan has no effect because its overflow is 0.
ViewLayout one_to_one(Vec2 texture, Vec2 view, std::pair<double, double> pan) {
  const Vec2 p{std::clamp(pan.first, 0.0, 1.0), std::clamp(pan.second, 0.0, 1.0)};
  const Vec2 overflow = max0({texture.x - view.x, texture.y - view.y});
  return {half_gap(view, texture),
          smaller(view, texture),
          {p.x * overflow.x, p.y * overflow.y},
          smaller(view, texture)};
}

// Largest whole scale that fits both axes: texture 800×600 in view 1920×1080 gives min(2, 1) = 1.
// A NaN ratio gives 0, and the clamp keeps an infinite ratio within the int32 cast.
std::int32_t whole_magnification(Vec2 texture, Vec2 view) {
  const double k = std::min(std::floor(view.x / texture.x), std::floor(view.y / texture.y));
  if (std::isnan(k)) {
    return 0;
  }
  return static_cast<std::int32_t>(std::clamp<double>(k, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
}

ViewLayout integer(Vec2 texture, Vec2 view) {
  const std::int32_t k = whole_magnification(texture, view);
  // Below 1× the picture would not fit, so the layout falls back to fit.
  if (k <= 0) {
    return fit(texture, view);
  }
  const Vec2 size{k * texture.x, k * texture.y};
  return {{(view.x - size.x) / 2, (view.y - size.y) / 2}, size, {0, 0}, texture};
}

// Negatives and NaN map to 0, and the top is size-1: v 1920.0 with size 1920 gives 1919.
std::uint32_t clamp_pixel(double v, std::uint32_t size) {
  if (size == 0 || !(v > 0)) {
    return 0;
  }
  return static_cast<std::uint32_t>(std::min<double>(v, size - 1));
}

// One run of consecutive toolkit keys mapped onto consecutive host codes, starting at first_code.
struct KeyRange {
  int first;
  int last;
  std::uint16_t first_code;
};

// Searched in order; a key's code is first_code plus its distance from first, so GLFW_KEY_C gives
// 0x41+2 = 0x43.
constexpr std::array<KeyRange, 20> kKeyTable{{
    {GLFW_KEY_DOWN, GLFW_KEY_DOWN, 0x28},
    {GLFW_KEY_LEFT, GLFW_KEY_LEFT, 0x25},
    {GLFW_KEY_RIGHT, GLFW_KEY_RIGHT, 0x27},
    {GLFW_KEY_UP, GLFW_KEY_UP, 0x26},
    {GLFW_KEY_ESCAPE, GLFW_KEY_ESCAPE, 0x1B},
    {GLFW_KEY_TAB, GLFW_KEY_TAB, 0x09},
    {GLFW_KEY_BACKSPACE, GLFW_KEY_BACKSPACE, 0x08},
    {GLFW_KEY_ENTER, GLFW_KEY_ENTER, 0x0D},
    {GLFW_KEY_SPACE, GLFW_KEY_SPACE, 0x20},
    {GLFW_KEY_INSERT, GLFW_KEY_INSERT, 0x2D},
    {GLFW_KEY_DELETE, GLFW_KEY_DELETE, 0x2E},
    {GLFW_KEY_HOME, GLFW_KEY_HOME, 0x24},
    {GLFW_KEY_END, GLFW_KEY_END, 0x23},
    {GLFW_KEY_PAGE_UP, GLFW_KEY_PAGE_UP, 0x21},
    {GLFW_KEY_PAGE_DOWN, GLFW_KEY_PAGE_DOWN, 0x22},
    {GLFW_KEY_MINUS, GLFW_KEY_MINUS, 0xBD},
    {GLFW_KEY_EQUAL, GLFW_KEY_EQUAL, 0xBB},
    {GLFW_KEY_0, GLFW_KEY_9, 0x30},
    {GLFW_KEY_A, GLFW_KEY_Z, 0x41},
    {GLFW_KEY_F1, GLFW_KEY_F12, 0x70},
}};

// Key events carry no position, so x and y are 0.
runtime::InputEvent key_event(bool down, std::uint16_t code) {
  const auto kind = down ? runtime::InputKind::KeyDown : runtime::InputKind::KeyUp;
  return {0, 0, code, static_cast<std::uint8_t>(kind)};
}

}  // namespace

// Stretch draws the whole texture over the whole view, ignoring aspect. An unknown mode falls back
// to fit.
ViewLayout compute_layout(Vec2 texture, Vec2 view, LayoutMode mode, std::pair<double, double> pan) {
  switch (mode) {
    case LayoutMode::Fill:
      return fill(texture, view);
    case LayoutMode::Stretch:
      return {{0, 0}, view, {0, 0}, texture};
    case LayoutMode::OneToOne:
      return one_to_one(texture, view, pan);
    case LayoutMode::Integer:
      return integer(texture, view);
    case LayoutMode::Fit:
    default:
      return fit(texture, view);
  }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> map_pointer(const ViewLayout& l, Vec2 p,
                                                                   std::uint32_t tw,
                                                                   std::uint32_t th) {
  // An empty or NaN drawn size maps no pixel and keeps the divisions below finite.
  if (!(l.size.x > 0) || !(l.size.y > 0)) {
    return std::nullopt;
  }
  // Bounds are half-open, so the right and bottom edges belong to the margin.
  if (p.x < l.offset.x || p.x >= l.offset.x + l.size.x || p.y < l.offset.y ||
      p.y >= l.offset.y + l.size.y) {
    return std::nullopt;
  }
  // With the fill example above (size 1000, visible 1080 from 420), point 500 gives floor(0.5×1080
  // + 420) = 960.
  const double x = std::floor((p.x - l.offset.x) / l.size.x * l.visible_size.x + l.visible_from.x);
  const double y = std::floor((p.y - l.offset.y) / l.size.y * l.visible_size.y + l.visible_from.y);
  return std::pair{clamp_pixel(x, tw), clamp_pixel(y, th)};
}

std::optional<std::uint16_t> virtual_key(int toolkit_key) {
  for (const KeyRange& range : kKeyTable) {
    if (toolkit_key >= range.first && toolkit_key <= range.last) {
      return static_cast<std::uint16_t>(range.first_code + (toolkit_key - range.first));
    }
  }
  return std::nullopt;
}

std::vector<runtime::InputEvent> modifier_changes(ModifiersSent& sent, bool ctrl, bool shift,
                                                  bool alt) {
  std::vector<runtime::InputEvent> events;
  // Only differences produce events, and sent is updated, so a repeated call with the same state
  // yields nothing.
  const auto change = [&](bool& was, bool now, std::uint16_t code) {
    if (was != now) {
      events.push_back(key_event(now, code));
      was = now;
    }
  };
  change(sent.ctrl, ctrl, 17);
  change(sent.shift, shift, 16);
  change(sent.alt, alt, 18);
  return events;
}

std::optional<std::uint16_t> system_virtual_key(int toolkit_key) {
  switch (toolkit_key) {
    case GLFW_KEY_LEFT_SUPER:
      return 0x5B;
    case GLFW_KEY_RIGHT_SUPER:
      return 0x5C;
    case GLFW_KEY_MENU:
      return 0x5D;
    case GLFW_KEY_PRINT_SCREEN:
      return 0x2C;
    default:
      return std::nullopt;
  }
}

bool is_local_key(int toolkit_key) { return toolkit_key == GLFW_KEY_F11; }

std::vector<runtime::InputEvent> typed_key_events(ModifiersSent& sent, const TypedKeys& typed,
                                                  bool system_keys) {
  const auto changes_to = [&sent](HeldModifiers held) {
    return modifier_changes(sent, held.ctrl, held.shift, held.alt);
  };
  // Modifiers are first brought to their state at the start of the frame, then each key's own
  // modifiers are applied before it.
  std::vector<runtime::InputEvent> events = changes_to(typed.held_before());
  for (const TypedKey& typed_key : typed.keys()) {
    const auto modifiers = changes_to(typed_key.held);
    events.insert(events.end(), modifiers.begin(), modifiers.end());
    // A skipped key's modifier changes have already been added.
    if (typed_key.action == KeyAction::repeat || is_local_key(typed_key.key)) {
      continue;
    }
    auto code = virtual_key(typed_key.key);
    if (!code && system_keys) {
      code = system_virtual_key(typed_key.key);
    }
    if (!code) {
      continue;
    }
    auto& down = sent.keys_down;
    // keys_down holds each code once. A press of a code already held is not added again, but its
    // event still goes at 678.
    const auto at = std::find(down.begin(), down.end(), *code);
    if (typed_key.action == KeyAction::press) {
      if (at == down.end()) down.push_back(*code);
    } else {
      // A release whose press the host never saw (it went before the grab or
      // while keys went elsewhere) still goes: a release of a key that is up is harmless.
      if (at != down.end()) down.erase(at);
    }
    events.push_back(key_event(typed_key.action == KeyAction::press, *code));
  }
  return events;
}

ScreenRect screen_part(const PixelRect& part, Vec2 origin, const ViewLayout& layout) {
  // sx is points per texture pixel. Size 1000 over visible 2000 gives 0.5, so part x 400, width
  // 200, origin 10 maps to 210..310.
  const double sx = layout.size.x / layout.visible_size.x;
  const double sy = layout.size.y / layout.visible_size.y;
  auto x = [&](double px) {
    return static_cast<float>(std::clamp(origin.x + (px - layout.visible_from.x) * sx, origin.x,
                                         origin.x + layout.size.x));
  };
  auto y = [&](double py) {
    return static_cast<float>(std::clamp(origin.y + (py - layout.visible_from.y) * sy, origin.y,
                                         origin.y + layout.size.y));
  };
  const double left = part.x;
  const double top = part.y;
  return {x(left), y(top), x(left + part.width), y(top + part.height)};
}

// sent ends with everything released, so a second call returns no events.
std::vector<runtime::InputEvent> release_keys(ModifiersSent& sent) {
  std::vector<runtime::InputEvent> events = modifier_changes(sent, false, false, false);
  for (const std::uint16_t code : sent.keys_down) {
    events.push_back(key_event(false, code));
  }
  sent.keys_down.clear();
  return events;
}

}  // namespace vx::app::ui
