// What the view uploads of a new picture, and when the window draws it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "headless_ui.hpp"
#include "ui/frame_pacer.hpp"
#include "ui/frame_present.hpp"
#include "ui/picture_tiles.hpp"
#include "ui/remote_view.hpp"

namespace vx::app::ui {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

void touch(std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t x, std::uint32_t y,
           int channel = 0) {
  p[(std::size_t{y} * w + x) * 4 + channel] ^= 0x5A;
}

TEST(PictureTiles, OnlyTheChangedTilesCutAtTheEdges) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> touched;
    std::vector<PixelRect> want;
  };
  const Case cases[] = {
      {"unchanged", 130, 70, {}, {}},
      {"top-left pixel", 130, 70, {{0, 0}}, {{0, 0, 64, 64}}},
      {"last pixel of an odd size", 130, 70, {{129, 69}}, {{128, 64, 2, 6}}},
      {"last column, first row", 130, 70, {{129, 0}}, {{128, 0, 2, 64}}},
      {"neighbours on a row merge", 200, 64, {{63, 5}, {64, 60}}, {{0, 0, 128, 64}}},
      {"a gap keeps them apart", 200, 64, {{0, 0}, {150, 0}}, {{0, 0, 64, 64}, {128, 0, 64, 64}}},
      {"rows top to bottom", 65, 65, {{64, 64}, {0, 63}}, {{0, 0, 64, 64}, {64, 64, 1, 1}}},
      {"smaller than a tile", 3, 1, {{2, 0}}, {{0, 0, 3, 1}}},
  };
  for (const Case& c : cases) {
    const auto before = picture(c.w, c.h);
    auto now = before;
    for (const auto& [x, y] : c.touched) touch(now, c.w, x, y, 3);
    EXPECT_EQ(changed_tiles(before, now, c.w, c.h), c.want) << c.name;
  }
}

TEST(PictureTiles, EveryChangedPixelIsCoveredAndNoUnchangedTile) {
  const std::uint32_t w = 333;
  const std::uint32_t h = 197;
  const auto before = picture(w, h);
  auto now = before;
  const std::pair<std::uint32_t, std::uint32_t> touched[] = {{5, 190}, {300, 3}, {332, 196}};
  for (const auto& [x, y] : touched) touch(now, w, x, y, 1);
  const auto rects = changed_tiles(before, now, w, h, 32);
  for (const auto& [x, y] : touched) {
    bool covered = false;
    for (const PixelRect& r : rects) {
      covered |= x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    }
    EXPECT_TRUE(covered) << x << "," << y;
  }
  std::size_t area = 0;
  for (const PixelRect& r : rects) area += std::size_t{r.width} * r.height;
  EXPECT_EQ(area, 2u * 32 * 32 + 13u * 5);
  EXPECT_EQ(bounding_rect(rects), (PixelRect{0, 0, w, h}));
}

TEST(PictureTiles, APictureOfAnotherSizeIsChangedWhole) {
  const auto before = picture(64, 64);
  const auto now = picture(32, 32);
  EXPECT_EQ(changed_tiles(before, now, 32, 32), (std::vector<PixelRect>{{0, 0, 32, 32}}));
  EXPECT_EQ(bounding_rect({}), PixelRect{});
}

// A frame that looks like the one before is not drawn again; one whose text or
// layout changed is. The picture's texture contents are not the toolkit's to see.
TEST(FramePresent, LookAlikeFramesShareAFingerprint) {
  HeadlessUi ui;
  auto build = [&](const char* text, float image_width) {
    std::size_t fingerprint = 0;
    ui.frame({}, [&] {
      ImGui::Begin("panel");
      ImGui::TextUnformatted(text);
      ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(std::intptr_t{7}),
                                           {10, 10}, {10 + image_width, 90});
      ImGui::End();
    });
    fingerprint = draw_fingerprint(*ImGui::GetDrawData());
    return fingerprint;
  };
  for (int i = 0; i < 3; ++i) {
    (void)build("Перегляд 60 FPS", 80);  // the first frames settle the window's size
  }
  const std::size_t first = build("Перегляд 60 FPS", 80);
  EXPECT_EQ(build("Перегляд 60 FPS", 80), first);
  EXPECT_NE(build("Перегляд 59 FPS", 80), first);
  EXPECT_NE(build("Перегляд 60 FPS", 81), first);

  clip_draw_data(*ImGui::GetDrawData(), {20, 30, 40, 50});
  for (int i = 0; i < ImGui::GetDrawData()->CmdListsCount; ++i) {
    for (const ImDrawCmd& cmd : ImGui::GetDrawData()->CmdLists[i]->CmdBuffer) {
      EXPECT_GE(cmd.ClipRect.x, 20);
      EXPECT_GE(cmd.ClipRect.y, 30);
      EXPECT_LE(cmd.ClipRect.z, 40);
      EXPECT_LE(cmd.ClipRect.w, 50);
    }
  }
}

// A changed tile of the picture maps to the window where the layout draws it.
TEST(FramePresent, PictureTilesMapToTheWindow) {
  // A 200x100 picture drawn at twice its size from (10, 20), all of it visible.
  const ViewLayout whole{{0, 0}, {400, 200}, {0, 0}, {200, 100}};
  const ScreenRect a = screen_part({64, 0, 64, 64}, {10, 20}, whole);
  EXPECT_EQ((std::array{a.x0, a.y0, a.x1, a.y1}), (std::array{138.f, 20.f, 266.f, 148.f}));
  // Shown from (100, 50) at its own size in a 50x50 view: the part outside is cut.
  const ViewLayout cropped{{0, 0}, {50, 50}, {100, 50}, {50, 50}};
  const ScreenRect b = screen_part({128, 64, 64, 36}, {0, 0}, cropped);
  EXPECT_EQ((std::array{b.x0, b.y0, b.x1, b.y1}), (std::array{28.f, 14.f, 50.f, 50.f}));
  const ScreenRect c = screen_part({0, 0, 64, 40}, {0, 0}, cropped);
  EXPECT_EQ(c.x1 - c.x0, 0.f) << "a change outside the shown part covers nothing";
}

// Runs the window's frame loop on a made-up clock: events and pictures arrive at
// the given times; answers when frames were drawn.
struct LoopRun {
  using Clock = FramePacer::Clock;
  Clock::time_point start{};
  std::vector<Clock::duration> inputs;
  std::vector<Clock::duration> pictures;

  std::vector<Clock::duration> frames(Clock::duration until) const {
    FramePacer pacer(start);
    std::vector<Clock::duration> drawn;
    Clock::time_point now = start;
    std::size_t next_input = 0;
    std::size_t next_picture = 0;
    while (now - start < until) {
      const auto deadline = pacer.wait_until();
      auto woke = deadline;
      bool input = false;
      bool picture = false;
      if (next_input < inputs.size() && start + inputs[next_input] < woke) {
        woke = std::max(now, start + inputs[next_input]);
      }
      if (next_picture < pictures.size() && start + pictures[next_picture] <= woke) {
        woke = std::max(now, start + pictures[next_picture]);
      }
      // Whatever has arrived by then is seen at once, as the event queue does.
      while (next_input < inputs.size() && start + inputs[next_input] <= woke) {
        input = true;
        ++next_input;
      }
      while (next_picture < pictures.size() && start + pictures[next_picture] <= woke) {
        picture = true;
        ++next_picture;
      }
      now = pacer.draw_at(woke, input && !picture, picture);
      // A picture that arrives while the frame is held cuts the hold short.
      if (!picture && next_picture < pictures.size() && start + pictures[next_picture] < now) {
        now = std::min(now, pacer.draw_at(start + pictures[next_picture], false, true));
        while (next_picture < pictures.size() && start + pictures[next_picture] <= now) {
          ++next_picture;
        }
      }
      drawn.push_back(now - start);
      pacer.drew(now, false);
    }
    return drawn;
  }
};

std::optional<LoopRun::Clock::duration> first_frame_after(
    const std::vector<LoopRun::Clock::duration>& frames, LoopRun::Clock::duration t) {
  for (auto f : frames) {
    if (f >= t) return f - t;
  }
  return std::nullopt;
}

TEST(FramePacing, APictureReachesAnIdleWindowWithinOneRefresh) {
  for (auto at : {1000ms, 1003ms, 1249ms, 1251ms}) {
    LoopRun run;
    run.pictures = {at};
    const auto frames = run.frames(2s);
    const auto delay = first_frame_after(frames, at);
    ASSERT_TRUE(delay) << at.count();
    EXPECT_LE(*delay, FramePacer::kFrameInterval) << at.count();
    // While nothing happens the window stays at its idle rate.
    std::size_t idle_frames = 0;
    for (auto f : frames) idle_frames += f < 1000ms ? 1 : 0;
    EXPECT_LE(idle_frames, 1000ms / FramePacer::kIdleInterval + FramePacer::kSettleFrames);
  }
}

TEST(FramePacing, PicturesAreNotHeldToTheDisplayRateButInputIs) {
  LoopRun run;
  run.inputs = {1000ms, 1001ms};
  // A picture 5 ms after a frame is drawn at once, not a whole refresh later.
  run.pictures = {1021ms};
  const auto frames = run.frames(1100ms);
  EXPECT_EQ(first_frame_after(frames, 1000ms), 0ms);
  EXPECT_EQ(first_frame_after(frames, 1001ms), 15ms) << "input waits for the display rate";
  EXPECT_EQ(first_frame_after(frames, 1021ms), 0ms);
  // A picture right on the heels of a frame waits only a little.
  LoopRun burst;
  burst.pictures = {500ms, 501ms};
  const auto burst_frames = burst.frames(600ms);
  EXPECT_EQ(first_frame_after(burst_frames, 501ms), FramePacer::kPictureGap - 1ms);
}

TEST(FramePacing, APictureIsNotHeldBehindAnInputFrame) {
  // Pointer motion holds its frame to the display rate; a picture that arrives
  // during that hold goes out as soon as the picture gap allows, and the input
  // it overtook is drawn with it.
  struct Case {
    std::chrono::milliseconds picture;
    std::chrono::milliseconds delay;
  };
  for (const Case c :
       {Case{1005ms, 0ms}, Case{1002ms, FramePacer::kPictureGap - 2ms}, Case{1015ms, 0ms}}) {
    LoopRun run;
    run.inputs = {1000ms, 1001ms};
    run.pictures = {c.picture};
    const auto frames = run.frames(1100ms);
    EXPECT_EQ(first_frame_after(frames, c.picture), c.delay) << c.picture.count();
    EXPECT_EQ(first_frame_after(frames, 1001ms), c.picture + c.delay - 1001ms) << c.picture.count();
  }
}

}  // namespace
}  // namespace vx::app::ui
