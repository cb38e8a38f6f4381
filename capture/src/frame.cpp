/*
 * Merges spans of changed rows, looks up which rows changed since an earlier frame serial, and
 * copies a frame's pixels into a tight buffer of width × 4 bytes per row.
 */
#include <algorithm>
#include <cstring>

#include "vx/capture/screen.hpp"

namespace vx::capture {

RowSpan RowSpan::joined(RowSpan other) const {
  // An empty span yields the other unchanged; otherwise the union also covers any rows lying
  // between the two.
  if (empty()) return other;
  if (other.empty()) return *this;
  return {std::min(first, other.first), std::max(end, other.end)};
}

std::optional<RowSpan> CapturedFrame::rows_changed_since(std::uint64_t earlier) const {
  // Serial 0 gets no answer, the same as a serial not found in changed_since.
  if (earlier == 0) return std::nullopt;
  for (const auto& [serial, rows] : changed_since) {
    if (serial == earlier) return rows;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> CapturedFrame::packed() const {
  std::vector<std::uint8_t> out;
  packed_into(out);
  return out;
}

void CapturedFrame::packed_into(std::vector<std::uint8_t>& out) const {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  const std::size_t rows = height;
  out.resize(row * rows);
  if (row == 0 || rows == 0) return;
  // Without row padding a single copy suffices, bounded by the shorter of the two buffers.
  if (stride == row) {
    std::memcpy(out.data(), pixels.data(), std::min(out.size(), pixels.size()));
    return;
  }
  // Never read past the image: a short buffer leaves the missing rows as they were.
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t from = r * stride;
    // From here on the pixel buffer is too short for a whole row.
    if (from + row > pixels.size()) break;
    std::memcpy(out.data() + r * row, pixels.data() + from, row);
  }
}

}  // namespace vx::capture
