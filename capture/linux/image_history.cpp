/*
 * Serials come from one process-wide counter starting at 1, so 0 is never handed out. ImageHistory
 * keeps only the last kKept images, and stale_rows joins row spans from the held image up to the
 * newest.
 */
#include "image_history.hpp"

#include <algorithm>
#include <atomic>

namespace vx::capture::x11 {

std::uint64_t next_image_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t ImageHistory::add(RowSpan read, RowSpan pointer) {
  const std::uint64_t serial = next_image_serial();
  entries_.push_back({serial, read, pointer});
  if (entries_.size() > kKept) entries_.pop_front();
  return serial;
}

std::optional<RowSpan> ImageHistory::stale_rows(std::uint64_t held) const {
  if (held == 0 || entries_.empty()) return std::nullopt;
  // For example, with entries 5, 6 and 7 and held 5: pointer(5) ∪ read(6) ∪ read(7) ∪ pointer(7).
  // The held image's own read is left out, since its buffer already holds those rows.
  const auto at = std::ranges::find(entries_, held, &Entry::serial);
  if (at == entries_.end()) return std::nullopt;
  RowSpan rows = at->pointer;
  for (auto later = std::next(at); later != entries_.end(); ++later) {
    rows = rows.joined(later->read);
  }
  return rows.joined(entries_.back().pointer);
}

std::vector<std::pair<std::uint64_t, RowSpan>> ImageHistory::changes_of_newest() const {
  std::vector<std::pair<std::uint64_t, RowSpan>> changes;
  if (entries_.size() < 2) return changes;
  changes.reserve(entries_.size() - 1);
  for (auto at = entries_.begin(); std::next(at) != entries_.end(); ++at) {
    // Each serial comes from entries_, so stale_rows always finds it here.
    changes.emplace_back(at->serial, *stale_rows(at->serial));
  }
  return changes;
}

}  // namespace vx::capture::x11
