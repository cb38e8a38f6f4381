#pragma once
// Which rows of a frame buffer handed back to the capture must be copied again so
// that it shows the newest image.
//
// The loop and the capture pump pass a few frame buffers around, each holding some
// earlier image. Copying a whole 1080p image into every one (8 MB) costs more than
// the screen read itself once only a line of text or a small counter changed. So
// each image gets a serial, the buffer remembers the serial it holds, and the
// history knows, for the last few images, which rows their server read refreshed
// and which rows the pointer was drawn over. A buffer then needs: the rows its own
// pointer covers (drawn into it, not part of the screen), every row read since, and
// the rows the new pointer will cover (it is blended, so it must go over clean rows).
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "vx/capture/screen.hpp"

namespace vx::capture::x11 {

using capture::RowSpan;

// A serial no other image of any capture in this process has; a buffer that holds
// none (a new one, or one changed by its owner) has serial 0.
std::uint64_t next_image_serial();

class ImageHistory {
 public:
  // Records a new image: `read` the rows fetched from the server for it, `pointer`
  // the rows the pointer was drawn over. Returns its serial.
  std::uint64_t add(RowSpan read, RowSpan pointer);
  // Rows a buffer holding image `held` must take again to show the newest image;
  // nullopt when `held` is unknown or too old (copy everything).
  std::optional<RowSpan> stale_rows(std::uint64_t held) const;
  // stale_rows for every image kept but the newest: what the newest image's frame
  // tells its consumer.
  std::vector<std::pair<std::uint64_t, RowSpan>> changes_of_newest() const;

 private:
  struct Entry {
    std::uint64_t serial;
    RowSpan read;
    RowSpan pointer;
  };
  // Three buffers circulate; a few more cover images the pump replaced unseen.
  static constexpr std::size_t kKept = 8;
  std::deque<Entry> entries_;
};

}  // namespace vx::capture::x11
