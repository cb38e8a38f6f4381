/*
 * Checks that the default visual stores pixels as blue, green and red bytes, then reads the
 * capture region of the root window either into one shared-memory XImage kept across reads or
 * through a fresh XGetImage each time. create picks the path: it tries attach_shm and falls back
 * to plain reads when that fails. refresh brings the kept image up to date, whole or as a band of
 * rows, and copy_into moves it into a CapturedFrame; read chains the two for a full frame. whole_
 * records whether the shared image holds a complete read, and only then are band reads allowed.
 */
#include "x11_image.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vx::capture::x11 {
namespace {

// Only 0xFF0000/0x00FF00/0x0000FF masks pass, so in a little-endian 32-bit pixel the bytes in
// memory are blue, green, red, then a spare byte.
bool blue_green_red(const Visual* visual, int depth) {
  return (depth == 24 || depth == 32) && visual->c_class == TrueColor &&
         visual->red_mask == 0xFF0000 && visual->green_mask == 0x00FF00 &&
         visual->blue_mask == 0x0000FF;
}

// The visual check alone does not fix the layout in memory: a 24-bit depth could still be packed
// into 3 bytes, or be stored most significant byte first.
bool four_bytes_lsb_first(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
}

// Copies whole rows including any padding past width * 4, so frame.stride is the server's
// bytes_per_line and not always width * 4.
void copy_image(const XImage* image, CapturedFrame& frame) {
  const auto stride = static_cast<std::size_t>(image->bytes_per_line);
  const auto height = static_cast<std::size_t>(image->height);
  frame.pixels.resize(stride * height);
  std::memcpy(frame.pixels.data(), image->data, stride * height);
  frame.width = static_cast<std::uint32_t>(image->width);
  frame.height = static_cast<std::uint32_t>(image->height);
  frame.stride = static_cast<std::uint32_t>(stride);
}

}  // namespace

std::expected<RootImageReader, std::string> RootImageReader::create(Display* display,
                                                                    const CaptureRegion& region,
                                                                    bool allow_shm) {
  const int screen = DefaultScreen(display);
  const int depth = DefaultDepth(display, screen);
  // The check runs before any image exists, so an unsupported screen fails the same way whether or
  // not shared memory would have worked.
  if (!blue_green_red(DefaultVisual(display, screen), depth)) {
    return std::unexpected(fmt::format("unsupported visual depth {}", depth));
  }
  RootImageReader reader(display, region);
  // When attach_shm fails, shm_image_ stays null and the reader quietly uses XGetImage; only an
  // attached image with the wrong layout is an error.
  if (allow_shm && XShmQueryExtension(display) && reader.attach_shm()) {
    // Returning here drops the reader, and its destructor detaches the segment it had just
    // attached.
    if (!four_bytes_lsb_first(reader.shm_image_.get())) {
      return std::unexpected(fmt::format("unsupported visual depth {}", depth));
    }
  }
  return reader;
}

// The moved-from reader keeps a null shm_ and false flags, so its destructor skips detach_shm and
// cannot detach a segment it no longer owns.
RootImageReader::RootImageReader(RootImageReader&& other) noexcept
    : display_(other.display_),
      region_(other.region_),
      shm_(std::move(other.shm_)),
      attached_(std::exchange(other.attached_, false)),
      shm_image_(std::move(other.shm_image_)),
      plain_image_(std::move(other.plain_image_)),
      whole_(std::exchange(other.whole_, false)) {}

RootImageReader::~RootImageReader() {
  // shm_ is null only in a moved-from reader; any other reader detaches, whether or not shared
  // memory was ever set up.
  if (shm_) detach_shm();
}

bool RootImageReader::attach_shm() {
  const int screen = DefaultScreen(display_);
  // -1 is shmat's failure value and serves as the "nothing mapped" mark that detach_shm checks
  // before calling shmdt.
  shm_->shmaddr = reinterpret_cast<char*>(-1);
  shm_image_.reset(XShmCreateImage(display_, DefaultVisual(display_, screen),
                                   static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap,
                                   nullptr, shm_.get(), region_.width, region_.height));
  if (!shm_image_) return false;
  // The segment is sized from the image's own bytes_per_line, e.g. 1920 pixels * 4 bytes = 7680
  // bytes per row, times 1080 rows = 8294400 bytes.
  const auto bytes = static_cast<std::size_t>(shm_image_->bytes_per_line) * shm_image_->height;
  // Mode 0600 restricts the segment to this user; the X server attaches it by id.
  shm_->shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shm_->shmid < 0) {
    shm_image_.reset();
    return false;
  }
  shm_->shmaddr = static_cast<char*>(shmat(shm_->shmid, nullptr, 0));
  // The segment is removed right away because nothing is attached yet to keep it alive.
  if (shm_->shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(shm_->shmid, IPC_RMID, nullptr);
    shm_image_.reset();
    return false;
  }
  shm_image_->data = shm_->shmaddr;
  shm_->readOnly = False;
  attached_ = XShmAttach(display_, shm_.get()) != 0;
  // The round trip makes the server process XShmAttach before the segment is marked for removal
  // below, because a marked segment can no longer be attached by id.
  XSync(display_, False);
  // Both ends are attached now (or the server refused): removal takes effect when
  // the last one detaches, so the segment cannot outlive us even if we crash.
  shmctl(shm_->shmid, IPC_RMID, nullptr);
  if (!attached_) {
    // Besides clearing the image, this unmaps our side, so after the removal mark above the
    // segment disappears.
    detach_shm();
    return false;
  }
  return true;
}

void RootImageReader::detach_shm() {
  // XShmDetach is sent only if the server accepted the attach; the local unmap below depends only
  // on shmaddr.
  if (attached_) XShmDetach(display_, shm_.get());
  attached_ = false;
  // The image struct only borrows the segment; XShmCreateImage's destroy leaves it.
  shm_image_.reset();
  whole_ = false;
  // Both -1 (never mapped or already unmapped) and null are skipped, so calling detach_shm twice
  // is harmless.
  if (shm_->shmaddr != reinterpret_cast<char*>(-1) && shm_->shmaddr != nullptr)
    shmdt(shm_->shmaddr);
  shm_->shmaddr = reinterpret_cast<char*>(-1);
}

bool RootImageReader::read(CapturedFrame& frame) {
  // Asking for rows 0 to the region height always takes the whole-image path in refresh, even when
  // an earlier whole read exists.
  if (!refresh({0, region_.height})) return false;
  copy_into(frame, std::nullopt);
  return true;
}

bool RootImageReader::refresh(RowSpan rows) {
  const Window root = DefaultRootWindow(display_);
  // Clamping keeps a span reaching past the region from asking the server for rows outside it.
  rows.end = std::min(rows.end, region_.height);
  // An empty span needs no server round trip, but only if a whole image already exists; otherwise
  // the code below reads one.
  if (rows.empty() && whole_) return true;
  // Without shared memory each read allocates a new full image, whatever span was asked for.
  if (!shm_image_) {
    plain_image_.reset(XGetImage(display_, root, region_.left, region_.top, region_.width,
                                 region_.height, AllPlanes, ZPixmap));
    return plain_image_ && four_bytes_lsb_first(plain_image_.get());
  }
  const auto read_whole = [&] {
    whole_ = XShmGetImage(display_, root, shm_image_.get(), region_.left, region_.top, AllPlanes);
    return whole_;
  };
  // A band is read only into an image that already holds a whole read, since the rows outside the
  // band must already be valid.
  if (!whole_ || (rows.first == 0 && rows.end == region_.height)) {
    return read_whole();
  }
  // The server writes a band of whole rows at the image's offset into the segment,
  // which is exactly where those rows sit in the kept image.
  const int screen = DefaultScreen(display_);
  // The band image points into the kept image's memory. For example, with 7680 bytes per row and
  // rows.first = 100, the band starts 768000 bytes in, and the server writes there.
  ImagePtr band(
      XShmCreateImage(display_, DefaultVisual(display_, screen),
                      static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap,
                      shm_image_->data + std::size_t{rows.first} *
                                             static_cast<std::size_t>(shm_image_->bytes_per_line),
                      shm_.get(), region_.width, rows.end - rows.first));
  // A different stride would put the band's rows at offsets that do not match the kept image, so
  // the whole region is read instead.
  if (!band || band->bytes_per_line != shm_image_->bytes_per_line) {
    return read_whole();
  }
  // A failed band read clears whole_, so the next refresh reads the whole region again and does
  // not trust a partly updated image.
  whole_ = XShmGetImage(display_, root, band.get(), region_.left,
                        region_.top + static_cast<int>(rows.first), AllPlanes);
  return whole_;
}

void RootImageReader::copy_into(CapturedFrame& frame, std::optional<RowSpan> rows) const {
  // A shared-memory reader never fills plain_image_, so the shared image is preferred whenever it
  // exists.
  const XImage* image = shm_image_ ? shm_image_.get() : plain_image_.get();
  if (image == nullptr) return;
  const auto stride = static_cast<std::size_t>(image->bytes_per_line);
  // The frame counts as the same layout only if its width, height and stride all match and its
  // buffer holds exactly stride * height bytes; only then can single rows be patched in place.
  const bool same_layout = frame.width == static_cast<std::uint32_t>(image->width) &&
                           frame.height == static_cast<std::uint32_t>(image->height) &&
                           frame.stride == stride && frame.pixels.size() == stride * frame.height;
  // A first call, or a region whose layout changed, gets a full copy, and later calls can then
  // copy rows only.
  if (!rows || !same_layout) {
    copy_image(image, frame);
    return;
  }
  // For example, rows {10, 20} with stride 7680 copy 76800 bytes starting at byte 76800; an end
  // past the frame height is cut to it, and an empty or inverted span copies nothing.
  const std::uint32_t end = std::min(rows->end, frame.height);
  if (end <= rows->first) return;
  const std::size_t from = std::size_t{rows->first} * stride;
  std::memcpy(frame.pixels.data() + from, image->data + from, (end - rows->first) * stride);
}

}  // namespace vx::capture::x11
