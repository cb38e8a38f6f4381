#pragma once
// The progress bar under the file status line, one per running transfer
// direction. Drawn on the UI thread from values copied out of SharedState.
#include <cstdint>
#include <string>
#include <string_view>

namespace vx::app::ui {

struct TransferFigures {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double bytes_per_second = 0.0;
};

// "37% · 12.3 з 40.0 МБ · 6.6 МБ/с": the percentage, bytes done of the total and
// the rate, in megabytes of 10^6 bytes.
std::string transfer_caption(const TransferFigures& figures);

// label names the transfer ("надсилаю" or "отримую" and the file name).
void draw_transfer_progress(std::string_view label, const TransferFigures& figures);

}  // namespace vx::app::ui
