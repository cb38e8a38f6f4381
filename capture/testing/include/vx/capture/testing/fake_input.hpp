#pragma once
// A recording input injector for the session loops' tests: every event and every
// release_all lands in a Recording that the test keeps a reference to, so it can
// read what the loop injected while the loop owns the injector on its own thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vx/capture/input.hpp"

namespace vx::capture::testing {

struct InjectedEvent {
  std::uint8_t kind = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint16_t code = 0;
  CaptureRegion region;

  friend bool operator==(const InjectedEvent&, const InjectedEvent&) = default;
};

// Written by the loop's thread, read by the test's.
class InputRecording {
 public:
  void add(const InjectedEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  void add_release() {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  std::vector<InjectedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<InjectedEvent> events_;
  int releases_ = 0;
};

class RecordingInjector final : public InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<InputRecording> recording)
      : recording_(std::move(recording)) {}

  DesktopResult<void> inject_input(std::uint8_t kind, std::int32_t x, std::int32_t y,
                                   std::uint16_t code, const CaptureRegion& region) override {
    recording_->add({kind, x, y, code, region});
    return {};
  }
  void release_all() override { recording_->add_release(); }

 private:
  std::shared_ptr<InputRecording> recording_;
};

}  // namespace vx::capture::testing
