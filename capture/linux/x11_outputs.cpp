#include "x11_outputs.hpp"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace vx::capture::x11 {
namespace {

struct FreeResources {
  void operator()(XRRScreenResources* p) const { XRRFreeScreenResources(p); }
};
struct FreeOutputInfo {
  void operator()(XRROutputInfo* p) const { XRRFreeOutputInfo(p); }
};
struct FreeCrtcInfo {
  void operator()(XRRCrtcInfo* p) const { XRRFreeCrtcInfo(p); }
};

CaptureRegion whole_root(Display* display) {
  const int screen = DefaultScreen(display);
  return {0, 0, static_cast<std::uint32_t>(DisplayWidth(display, screen)),
          static_cast<std::uint32_t>(DisplayHeight(display, screen))};
}

// A CRTC can be larger than the root window (a shrunken screen keeps its mode);
// reading outside the root fails, so only the visible part counts.
std::optional<CaptureRegion> clip(const CaptureRegion& r, const CaptureRegion& root) {
  const std::int64_t left = std::max<std::int64_t>(r.left, root.left);
  const std::int64_t top = std::max<std::int64_t>(r.top, root.top);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{r.left} + r.width, root.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{r.top} + r.height, root.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return CaptureRegion{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                       static_cast<std::uint32_t>(right - left),
                       static_cast<std::uint32_t>(bottom - top)};
}

std::vector<OutputPlace> query_outputs(Display* display, const CaptureRegion& root_region) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 3)) {
    return {};
  }
  const Window root = DefaultRootWindow(display);
  std::unique_ptr<XRRScreenResources, FreeResources> resources(
      XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return {};
  const RROutput primary = XRRGetOutputPrimary(display, root);
  std::vector<OutputPlace> places;
  std::vector<RRCrtc> seen;
  for (int i = 0; i < resources->noutput; ++i) {
    std::unique_ptr<XRROutputInfo, FreeOutputInfo> output(
        XRRGetOutputInfo(display, resources.get(), resources->outputs[i]));
    if (!output || output->crtc == None) continue;
    // Mirrored outputs share one CRTC and show the same pixels: count it once.
    if (std::ranges::find(seen, output->crtc) != seen.end()) continue;
    seen.push_back(output->crtc);
    std::unique_ptr<XRRCrtcInfo, FreeCrtcInfo> crtc(
        XRRGetCrtcInfo(display, resources.get(), output->crtc));
    if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
    auto visible = clip({crtc->x, crtc->y, crtc->width, crtc->height}, root_region);
    if (!visible) continue;
    places.push_back({*visible, resources->outputs[i] == primary});
  }
  return places;
}

}  // namespace

std::vector<CaptureRegion> order_outputs(std::vector<OutputPlace> outputs) {
  std::ranges::stable_sort(outputs, [](const OutputPlace& a, const OutputPlace& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.region.left != b.region.left) return a.region.left < b.region.left;
    return a.region.top < b.region.top;
  });
  std::vector<CaptureRegion> regions;
  regions.reserve(outputs.size());
  for (const auto& place : outputs) regions.push_back(place.region);
  return regions;
}

std::vector<CaptureRegion> active_outputs(Display* display) {
  const CaptureRegion root = whole_root(display);
  auto regions = order_outputs(query_outputs(display, root));
  if (regions.empty()) regions.push_back(root);
  return regions;
}

}  // namespace vx::capture::x11
