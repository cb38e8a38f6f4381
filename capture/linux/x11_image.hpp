#pragma once
// Reads a rectangle of the root window into memory: through one MIT-SHM segment
// made once and reused when the server shares memory with us, through plain
// XGetImage otherwise (a remote display). Owned by the screen capture; must be
// dropped before the connection it was made on.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "image_history.hpp"
#include "vx/capture/screen.hpp"

namespace vx::capture::x11 {

struct DestroyImage {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, DestroyImage>;

class RootImageReader {
 public:
  // Checks the visual (24- or 32-bit TrueColor, bytes blue, green, red) and sets up
  // shared memory when allowed and available. Error texts are the user's.
  static std::expected<RootImageReader, std::string> create(Display* display,
                                                            const CaptureRegion& region,
                                                            bool allow_shm);

  RootImageReader(RootImageReader&& other) noexcept;
  RootImageReader& operator=(RootImageReader&&) = delete;
  ~RootImageReader();

  // Reads the region into `frame` (buffer reused). false: the server refused
  // (a protocol error is recorded on the connection).
  bool read(CapturedFrame& frame);
  bool uses_shm() const { return shm_image_ != nullptr; }

  // The reader keeps the last image it read. refresh brings `rows` of it up to date
  // from the server; only a shared-memory reader that holds a whole image can read
  // part of one (otherwise the whole region is read). false as for read.
  bool refresh(RowSpan rows);
  bool reads_rows() const { return shm_image_ != nullptr && whole_; }
  // Copies the kept image into `frame`: only `rows` when given and the frame already
  // has the region's size and layout, else all of it.
  void copy_into(CapturedFrame& frame, std::optional<RowSpan> rows) const;

 private:
  RootImageReader(Display* display, const CaptureRegion& region)
      : display_(display), region_(region), shm_(std::make_unique<XShmSegmentInfo>()) {}
  bool attach_shm();
  void detach_shm();

  Display* display_;
  CaptureRegion region_;
  // The shared-memory image keeps a pointer to this: it must not move.
  std::unique_ptr<XShmSegmentInfo> shm_;
  bool attached_ = false;
  ImagePtr shm_image_;
  ImagePtr plain_image_;  // the last plain read, without shared memory
  bool whole_ = false;    // the shared-memory image holds a whole read
};

}  // namespace vx::capture::x11
