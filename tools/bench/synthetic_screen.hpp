#pragma once
// The host's screen for the sub-commands that run a host loop: the synthetic
// desktop behind a fake capture, changing at a steady rate.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "synthetic_desktop.hpp"
#include "vx/capture/testing/fake_screen.hpp"

namespace vx::bench {

// Offers picture `index` of the desktop every `interval`; `mark` (may be empty)
// changes each picture after it is drawn, as the latency probe stamps its counter.
using MarkPicture = std::function<void(std::uint64_t index, std::span<std::uint8_t> bgra)>;
std::unique_ptr<capture::testing::FakeScreen> synthetic_screen(std::uint32_t width,
                                                               std::uint32_t height,
                                                               codec::testing::Content content,
                                                               std::chrono::microseconds interval,
                                                               MarkPicture mark = {});

}  // namespace vx::bench
