/*
 * Formats a transfer's byte counts and rate into one caption, then draws the label wrapped to the
 * window above a full-width bar filled to the same whole percentage.
 */
#include "transfer_progress.hpp"

#include <fmt/format.h>
#include <imgui.h>

namespace vx::app::ui {
namespace {

constexpr double kMegabyte = 1e6;

// A zero total counts as finished. Integer division truncates, so 999 of 1000 bytes gives 99, not
// 100.
std::uint64_t percent(const TransferFigures& f) {
  return f.total == 0 ? 100 : f.done * 100 / f.total;
}

}  // namespace

std::string transfer_caption(const TransferFigures& f) {
  return fmt::format("{}% · {:.1f} з {:.1f} МБ · {:.1f} МБ/с", percent(f),
                     static_cast<double>(f.done) / kMegabyte,
                     static_cast<double>(f.total) / kMegabyte, f.bytes_per_second / kMegabyte);
}

void draw_transfer_progress(std::string_view label, const TransferFigures& figures) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::PopTextWrapPos();
  const std::string caption = transfer_caption(figures);
  // The bar uses the truncated percentage rather than done/total, so its fill always matches the
  // number in the caption.
  const float fraction = static_cast<float>(percent(figures)) / 100.0f;
  ImGui::ProgressBar(fraction, ImVec2(-1.0f, 0.0f), caption.c_str());
}

}  // namespace vx::app::ui
