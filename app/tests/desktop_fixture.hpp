#pragma once
// Whole programs on real displays: a profile root and a local control plane for
// each test, once the displays named by the given variables exist and the
// platform can capture the first of them. Subclasses stop their programs in their
// own TearDown before calling this one's, so that the control plane outlives them.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "control_plane.hpp"
#include "vx/capture/screen.hpp"

namespace vx::app::testing {

class DesktopTest : public ProfileTest {
 protected:
  // Skips the test while a display is missing; the first one becomes DISPLAY.
  // Callers return from SetUp when IsSkipped() or HasFatalFailure().
  void start_desktop(std::initializer_list<const char*> display_variables) {
    for (const char* name : display_variables) {
      const char* value = std::getenv(name);
      if (value == nullptr) {
        GTEST_SKIP() << name << " is not set (scripts/test starts the displays)";
      }
      displays_.emplace_back(value);
    }
    ::setenv("DISPLAY", displays_.front().c_str(), 1);
    if (auto capture = capture::open_screen_capture(0); !capture) {
      GTEST_SKIP() << "no screen capture on this build: " << capture.error().display();
    }
    ProfileTest::SetUp();
    profile_ready_ = true;
    control_ = std::make_unique<ControlPlane>(root_);
    ASSERT_TRUE(control_->running()) << slurp(root_ / "control.err");
  }

  void TearDown() override {
    control_.reset();
    if (profile_ready_) ProfileTest::TearDown();
  }

  std::vector<std::string> displays_;
  std::unique_ptr<ControlPlane> control_;

 private:
  bool profile_ready_ = false;
};

}  // namespace vx::app::testing
