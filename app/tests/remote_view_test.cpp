/*
 * Tests of the remote view. compute_layout places and crops the picture per LayoutMode, and
 * map_pointer turns view points into picture pixels within that layout. virtual_key,
 * modifier_changes, typed_key_events and release_keys turn local keys into the host's key events,
 * and the cursor and monitor helpers shape what is shown. HeadlessView drives the real view in a
 * toolkit frame beside the side panel's account form. The view queues events into the shared state
 * and each frame drains them with take_input, so every check compares exactly what the frames
 * sent.
 */
#include "ui/remote_view.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <vector>

#include "headless_ui.hpp"
#include "ui/connection_panel.hpp"
#include "ui/monitor_picker.hpp"
#include "ui/remote_cursor.hpp"
#include "vx/runtime/input_queue.hpp"

namespace vx::app::ui {
namespace {

// Expected layouts are written to two decimals, such as 188.57, so comparisons allow 0.01.
constexpr double kTolerance = 0.01;

using K = runtime::InputKind;

// A key event has no position: x and y stay 0, and the kind is stored as its byte value.
runtime::InputEvent key(K kind, std::uint16_t code) {
  return {0, 0, code, static_cast<std::uint8_t>(kind)};
}

void expect_near(Vec2 got, Vec2 want, const char* what) {
  EXPECT_NEAR(got.x, want.x, kTolerance) << what;
  EXPECT_NEAR(got.y, want.y, kTolerance) << what;
}

TEST(RemoteViewLayout, EachModePlacesAndCropsThePicture) {
  struct Case {
    const char* name;
    Vec2 texture;
    Vec2 view;
    LayoutMode mode;
    std::pair<double, double> pan;
    ViewLayout want;  // offset, size, visible from, visible size
  };
  const Vec2 hd{1920, 1080};
  // Worked numbers for 1920 x 1080 in 1000 x 700. Fit scales by min(1000/1920, 700/1080) = 0.5208,
  // giving 1000 x 562.5, centred at y = (700 - 562.5) / 2 = 68.75. Fill scales by the larger ratio
  // 700/1080 = 0.648, so 1000 / 0.648 = 1542.86 source columns show, starting at (1920 - 1542.86)
  // / 2 = 188.57. In 1700 x 700, Fill's ratio is 1700/1920, leaving 790.59 rows from 144.71.
  const Case cases[] = {
      {"fit letterboxes",
       hd,
       {1000, 700},
       LayoutMode::Fit,
       {0.5, 0.5},
       {{0, 68.75}, {1000, 562.5}, {0, 0}, hd}},
      {"integer below 1x is fit",
       hd,
       {1000, 700},
       LayoutMode::Integer,
       {0.5, 0.5},
       {{0, 68.75}, {1000, 562.5}, {0, 0}, hd}},
      {"stretch fills from the whole picture",
       hd,
       {1000, 700},
       LayoutMode::Stretch,
       {0.5, 0.5},
       {{0, 0}, {1000, 700}, {0, 0}, hd}},
      {"fill crops the sides",
       hd,
       {1000, 700},
       LayoutMode::Fill,
       {0.5, 0.5},
       {{0, 0}, {1000, 700}, {188.57, 0}, {1542.86, 1080}}},
      {"fill crops top and bottom",
       hd,
       {1700, 700},
       LayoutMode::Fill,
       {0.5, 0.5},
       {{0, 0}, {1700, 700}, {0, 144.71}, {1920, 790.59}}},
      {"integer 2x centred",
       {800, 600},
       {1700, 1300},
       LayoutMode::Integer,
       {0.5, 0.5},
       {{50, 50}, {1600, 1200}, {0, 0}, {800, 600}}},
      {"1:1 small picture centred",
       {800, 600},
       {1700, 1300},
       LayoutMode::OneToOne,
       {0.5, 0.5},
       {{450, 350}, {800, 600}, {0, 0}, {800, 600}}},
      {"1:1 pan centre",
       hd,
       {1000, 700},
       LayoutMode::OneToOne,
       {0.5, 0.5},
       {{0, 0}, {1000, 700}, {460, 190}, {1000, 700}}},
      {"1:1 pan bottom-right",
       hd,
       {1000, 700},
       LayoutMode::OneToOne,
       {1, 1},
       {{0, 0}, {1000, 700}, {920, 380}, {1000, 700}}},
      {"1:1 pan out of range is clamped",
       hd,
       {1000, 700},
       LayoutMode::OneToOne,
       {-3, 7},
       {{0, 0}, {1000, 700}, {0, 380}, {1000, 700}}},
      {"fit of a tall picture pillarboxes",
       {600, 800},
       {1000, 700},
       LayoutMode::Fit,
       {0.5, 0.5},
       {{237.5, 0}, {525, 700}, {0, 0}, {600, 800}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Integer uses the largest whole scale that fits, 2 for 800 x 600 in 1700 x 1300, and acts as
    // Fit below 1x. OneToOne shows a view-sized window starting at pan x (texture - view), e.g.
    // 0.5 x (920, 380) = (460, 190). The pan is clamped to 0..1, so (-3, 7) gives (0, 380).
    const ViewLayout got = compute_layout(c.texture, c.view, c.mode, c.pan);
    expect_near(got.offset, c.want.offset, "offset");
    expect_near(got.size, c.want.size, "size");
    expect_near(got.visible_from, c.want.visible_from, "visible from");
    expect_near(got.visible_size, c.want.visible_size, "visible size");
  }
}

// A pixel is visible_from + (point - offset) / size x visible_size, floored. The centre (500, 350)
// gives (500/1000 x 1920, 281.25/562.5 x 1080) = (960, 540), and in the panned layout 999.5 gives
// 920 + 999.5 = 1919. The drawn rectangle is half-open, so its right and bottom edges map to
// nothing.
TEST(RemoteViewLayout, PointerMapsInsideTheDrawnPictureOnly) {
  const ViewLayout fit = compute_layout({1920, 1080}, {1000, 700}, LayoutMode::Fit, {0.5, 0.5});
  const ViewLayout pan = compute_layout({1920, 1080}, {1000, 700}, LayoutMode::OneToOne, {1, 1});
  using Pixel = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    const ViewLayout& layout;
    Vec2 p;
    Pixel want;
  };
  const Case cases[] = {
      {"top-left corner", fit, {0, 68.75}, Pixel{{0, 0}}},
      {"last point inside", fit, {999.999, 631.249}, Pixel{{1919, 1079}}},
      {"right edge is outside", fit, {1000, 300}, std::nullopt},
      {"bottom edge is outside", fit, {500, 631.25}, std::nullopt},
      {"top margin", fit, {500, 68.7}, std::nullopt},
      {"left of the view", fit, {-0.01, 300}, std::nullopt},
      {"centre", fit, {500, 350}, Pixel{{960, 540}}},
      {"1:1 panned window", pan, {0, 0}, Pixel{{920, 380}}},
      {"1:1 panned last point", pan, {999.5, 699.5}, Pixel{{1919, 1079}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_pointer(c.layout, c.p, 1920, 1080), c.want) << c.name;
  }
  // A zero-width layout maps no point.
  const ViewLayout empty{{0, 0}, {0, 10}, {0, 0}, {10, 10}};
  EXPECT_EQ(map_pointer(empty, {0, 0}, 10, 10), std::nullopt);
}

// virtual_key covers arrows, editing keys, space, enter, minus, equal, digits, letters and F1 to
// F12. Other punctuation, F13, keypad keys, the modifiers and unknown keys give nullopt. Modifiers
// reach the host as codes 17, 16 and 18 through the modifier helpers instead.
TEST(RemoteViewKeys, TableGivesVirtualKeysAndLeavesTheRestOut) {
  const std::pair<int, int> sent[] = {
      {GLFW_KEY_DOWN, 0x28},      {GLFW_KEY_LEFT, 0x25},    {GLFW_KEY_RIGHT, 0x27},
      {GLFW_KEY_UP, 0x26},        {GLFW_KEY_ESCAPE, 0x1B},  {GLFW_KEY_TAB, 0x09},
      {GLFW_KEY_BACKSPACE, 0x08}, {GLFW_KEY_ENTER, 0x0D},   {GLFW_KEY_SPACE, 0x20},
      {GLFW_KEY_INSERT, 0x2D},    {GLFW_KEY_DELETE, 0x2E},  {GLFW_KEY_HOME, 0x24},
      {GLFW_KEY_END, 0x23},       {GLFW_KEY_PAGE_UP, 0x21}, {GLFW_KEY_PAGE_DOWN, 0x22},
      {GLFW_KEY_MINUS, 0xBD},     {GLFW_KEY_EQUAL, 0xBB},   {GLFW_KEY_0, 0x30},
      {GLFW_KEY_9, 0x39},         {GLFW_KEY_A, 0x41},       {GLFW_KEY_Q, 0x51},
      {GLFW_KEY_Z, 0x5A},         {GLFW_KEY_F1, 0x70},      {GLFW_KEY_F12, 0x7B},
  };
  for (const auto& [key, code] : sent) {
    EXPECT_EQ(virtual_key(key), code) << key;
  }
  const int not_sent[] = {GLFW_KEY_F13,           GLFW_KEY_COMMA,        GLFW_KEY_PERIOD,
                          GLFW_KEY_SLASH,         GLFW_KEY_BACKSLASH,    GLFW_KEY_SEMICOLON,
                          GLFW_KEY_APOSTROPHE,    GLFW_KEY_GRAVE_ACCENT, GLFW_KEY_LEFT_BRACKET,
                          GLFW_KEY_RIGHT_BRACKET, GLFW_KEY_KP_ADD,       GLFW_KEY_LEFT_CONTROL,
                          GLFW_KEY_LEFT_SHIFT,    GLFW_KEY_KP_ENTER,     GLFW_KEY_UNKNOWN};
  for (int key : not_sent) {
    EXPECT_EQ(virtual_key(key), std::nullopt) << key;
  }
}

// modifier_changes compares the wanted Ctrl, Shift and Alt state with what sent records and emits
// only the differences, in the order Ctrl, Shift, Alt. It then updates sent, so repeating a state
// sends nothing.
TEST(RemoteViewKeys, ModifiersGoAsChangesAndAreReleasedWhenKeysStopGoing) {
  const auto ev = key;
  ModifiersSent sent;
  EXPECT_EQ(modifier_changes(sent, true, false, false),
            (std::vector{ev(K::KeyDown, 17)}));                     // Ctrl pressed over the view
  EXPECT_TRUE(modifier_changes(sent, true, false, false).empty());  // held: nothing more
  EXPECT_EQ(modifier_changes(sent, true, true, true),
            (std::vector{ev(K::KeyDown, 16), ev(K::KeyDown, 18)}));
  // Focus leaves the view: everything held is released, Ctrl, Shift, Alt in order.
  EXPECT_EQ(modifier_changes(sent, false, false, false),
            (std::vector{ev(K::KeyUp, 17), ev(K::KeyUp, 16), ev(K::KeyUp, 18)}));
  EXPECT_FALSE(sent.ctrl || sent.shift || sent.alt);
}

// One key callback as the window system reports it: the key code and a press, release or repeat
// action.
struct Typed {
  int key;
  int action;
};

// Events follow the order typed, not the key codes; repeats and keys outside the table are
// dropped. Left and right modifiers merge, so Ctrl goes up only once both sides are up. A modifier
// still held from an earlier frame is sent first, while an earlier plain key such as B is not
// sent.
TEST(RemoteViewKeys, AFramesKeysGoInTheOrderTyped) {
  struct Case {
    const char* name;
    std::vector<Typed> earlier;  // keys of a frame before, which sent nothing
    std::vector<Typed> frame;
    std::vector<runtime::InputEvent> want;
  };
  const Case cases[] = {
      {"a letter, then Ctrl",
       {},
       {{GLFW_KEY_A, GLFW_PRESS},
        {GLFW_KEY_LEFT_CONTROL, GLFW_PRESS},
        {GLFW_KEY_A, GLFW_RELEASE},
        {GLFW_KEY_LEFT_CONTROL, GLFW_RELEASE}},
       {key(K::KeyDown, 0x41), key(K::KeyDown, 17), key(K::KeyUp, 0x41), key(K::KeyUp, 17)}},
      {"higher key codes first",
       {},
       {{GLFW_KEY_Z, GLFW_PRESS},
        {GLFW_KEY_ENTER, GLFW_PRESS},
        {GLFW_KEY_Z, GLFW_RELEASE},
        {GLFW_KEY_ENTER, GLFW_RELEASE}},
       {key(K::KeyDown, 0x5A), key(K::KeyDown, 0x0D), key(K::KeyUp, 0x5A), key(K::KeyUp, 0x0D)}},
      {"auto-repeats and keys outside the table are left out",
       {},
       {{GLFW_KEY_LEFT, GLFW_PRESS},
        {GLFW_KEY_LEFT, GLFW_REPEAT},
        {GLFW_KEY_COMMA, GLFW_PRESS},
        {GLFW_KEY_LEFT, GLFW_REPEAT},
        {GLFW_KEY_LEFT, GLFW_RELEASE}},
       {key(K::KeyDown, 0x25), key(K::KeyUp, 0x25)}},
      {"Ctrl stays down while either side is held",
       {},
       {{GLFW_KEY_LEFT_CONTROL, GLFW_PRESS},
        {GLFW_KEY_RIGHT_CONTROL, GLFW_PRESS},
        {GLFW_KEY_LEFT_CONTROL, GLFW_RELEASE},
        {GLFW_KEY_C, GLFW_PRESS},
        {GLFW_KEY_RIGHT_CONTROL, GLFW_RELEASE}},
       {key(K::KeyDown, 17), key(K::KeyDown, 0x43), key(K::KeyUp, 17)}},
      {"Shift held since an earlier frame goes first",
       {{GLFW_KEY_RIGHT_SHIFT, GLFW_PRESS}, {GLFW_KEY_B, GLFW_PRESS}},
       {{GLFW_KEY_1, GLFW_PRESS}, {GLFW_KEY_RIGHT_ALT, GLFW_PRESS}},
       {key(K::KeyDown, 16), key(K::KeyDown, 0x31), key(K::KeyDown, 18)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypedKeys typed;
    for (const Typed& t : c.earlier) {
      typed.record(t.key, t.action);
    }
    // Moves the earlier keys into a past frame, so only their held state should count.
    typed.next_frame();
    for (const Typed& t : c.frame) {
      typed.record(t.key, t.action);
    }
    ModifiersSent sent;
    EXPECT_EQ(typed_key_events(sent, typed), c.want);
  }
}

// With the keyboard grabbed the desktop's own keys go too; F11 never does (it is
// the program's full-screen key); whatever went down is released on the host when
// keys stop going there, modifiers first, then the others in the order pressed.
TEST(RemoteViewKeys, GrabbedKeysGoAndEverythingHeldIsReleasedAtTheEnd) {
  TypedKeys typed;
  for (const auto& [k, action] : {std::pair{GLFW_KEY_LEFT_SUPER, GLFW_PRESS},
                                  {GLFW_KEY_PRINT_SCREEN, GLFW_PRESS},
                                  {GLFW_KEY_PRINT_SCREEN, GLFW_RELEASE},
                                  {GLFW_KEY_F11, GLFW_PRESS},
                                  {GLFW_KEY_LEFT_ALT, GLFW_PRESS},
                                  {GLFW_KEY_TAB, GLFW_PRESS}}) {
    typed.record(k, action);
  }
  ModifiersSent ungrabbed;
  // Ungrabbed, the desktop keys Super and Print Screen are dropped along with F11, leaving Alt and
  // Tab.
  EXPECT_EQ(typed_key_events(ungrabbed, typed, false),
            (std::vector{key(K::KeyDown, 18), key(K::KeyDown, 0x09)}));
  ModifiersSent sent;
  // Grabbed, Super and Print Screen go too, but F11 still does not.
  EXPECT_EQ(typed_key_events(sent, typed, true),
            (std::vector{key(K::KeyDown, 0x5B), key(K::KeyDown, 0x2C), key(K::KeyUp, 0x2C),
                         key(K::KeyDown, 18), key(K::KeyDown, 0x09)}));
  // Alt goes up first as a modifier, then Super and Tab in the order pressed; Super counts among
  // the plain keys here. Print Screen was already released, so it is left out.
  EXPECT_EQ(release_keys(sent),
            (std::vector{key(K::KeyUp, 18), key(K::KeyUp, 0x5B), key(K::KeyUp, 0x09)}));
  // release_keys forgets what it released, so a second call sends nothing.
  EXPECT_TRUE(release_keys(sent).empty()) << "released once";
}

// The side panel's account form beside the remote view over a 1920 x 1080
// picture, in a toolkit context without OpenGL, as the program lays them out.
class HeadlessView : public ::testing::Test {
 protected:
  // No decoration, no moving and no saved settings keep each window exactly at the position and
  // size set before it, which the fixed test points rely on.
  static constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  // The view's area spans (308, 8) to (1092, 712); the picture fills its width and
  // is centred in height, from y = 139.5 to 580.5.
  static inline const ImVec2 kOnPicture{700, 360};
  // The area's 784-pixel width scales the picture by 784/1920, giving a height of 441 centred in
  // 704 pixels. y = 60 lies inside the view but above that, on the margin.
  static inline const ImVec2 kOnMargin{700, 60};

  // The view queues host events into this shared state, and each frame drains it with take_input.
  void SetUp() override { app_.shared = runtime::make_shared_state(); }

  // One frame with the keys typed during it; returns what went to the host.
  std::vector<runtime::InputEvent> frame(HeadlessUi::Input input,
                                         const std::vector<Typed>& keys = {}) {
    for (const Typed& t : keys) {
      keys_.record(t.key, t.action);
    }
    // The side panel is drawn first, then the view, so focus and hovering pass between them within
    // one frame.
    ui_.frame(input, [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 720));
      ImGui::Begin("##side", nullptr, kFlags);
      draw_account_form(app_);
      const ImVec2 min = ImGui::GetItemRectMin();
      const ImVec2 max = ImGui::GetItemRectMax();
      // field_ is taken from the last item draw_account_form drew and is refreshed every frame.
      // Cases that use it must therefore be built after a first frame.
      field_ = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
      ImGui::End();
      ImGui::SetNextWindowPos(ImVec2(300, 0));
      ImGui::SetNextWindowSize(ImVec2(800, 720));
      ImGui::Begin("##remote", nullptr, kFlags);
      (void)view_.handle_input(app_, {1920, 1080}, keys_);
      ImGui::End();
    });
    // Ends the key frame after drawing, so this frame's keys count as earlier ones for the next.
    keys_.next_frame();
    // Draining here keeps each frame's result to its own events.
    return runtime::take_input(*app_.shared);
  }

  // A press on one point and a release on another (a frame hovering, the press, a
  // frame held at the release point, the release), with what went to the host.
  std::vector<runtime::InputEvent> click(ImVec2 down, ImVec2 up) {
    std::vector<runtime::InputEvent> events;
    // Four frames: hover at the press point, press there, hold at the release point, release
    // there.
    for (const HeadlessUi::Input input :
         {HeadlessUi::Input{down, false}, HeadlessUi::Input{down, true},
          HeadlessUi::Input{up, true}, HeadlessUi::Input{up, false}}) {
      const auto sent = frame(input);
      events.insert(events.end(), sent.begin(), sent.end());
    }
    return events;
  }

  HeadlessUi ui_;
  AppState app_;
  RemoteView view_;
  TypedKeys keys_;
  ImVec2 field_;  // the middle of the account form's last text field
};

TEST_F(HeadlessView, OnlyAPressOnThePictureSendsItsRelease) {
  frame({});  // lays the windows out
  const auto pointer = [](const runtime::InputEvent& e) { return std::pair(e.x, e.y); };
  const auto kinds = [](const std::vector<runtime::InputEvent>& events) {
    std::vector<std::pair<K, std::uint16_t>> out;
    for (const auto& e : events) {
      out.emplace_back(static_cast<K>(e.kind), e.code);
    }
    return out;
  };
  using Want = std::vector<std::pair<K, std::uint16_t>>;
  // A release reaches the host only if the press began on the picture, wherever the pointer is let
  // go. A press on the margin sends moves but no button, and one in the side panel sends nothing.
  const Want on_picture{
      {K::Move, 0}, {K::ButtonDown, 1}, {K::Move, 0}, {K::Move, 0}, {K::ButtonUp, 1}};
  struct Case {
    const char* name;
    ImVec2 down;
    ImVec2 up;
    Want want;
  };
  const ImVec2 outside{1200, 800};
  // field_ is read here, after the first frame has set it.
  const Case cases[] = {
      {"a click on the picture", kOnPicture, kOnPicture, on_picture},
      {"a click on a side-panel field", field_, field_, {}},
      {"a press on the picture let go over the side panel",
       kOnPicture,
       field_,
       {{K::Move, 0}, {K::ButtonDown, 1}, {K::Move, 0}, {K::ButtonUp, 1}}},
      {"a press on the picture let go outside the window",
       kOnPicture,
       outside,
       {{K::Move, 0}, {K::ButtonDown, 1}, {K::Move, 0}, {K::ButtonUp, 1}}},
      {"a press on the view's margin let go on the picture",
       kOnMargin,
       kOnPicture,
       {{K::Move, 0}, {K::Move, 0}}},
      {"a press on a side-panel field let go on the picture", field_, kOnPicture, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = click(c.down, c.up);
    EXPECT_EQ(kinds(events), c.want);
    // app_ is shared by all cases, so last_pointer keeps the place from the latest click on the
    // picture, even for cases that sent nothing.
    ASSERT_TRUE(app_.last_pointer);
    for (const auto& e : events) {
      // A release away from the picture goes where the pointer last was on it.
      EXPECT_EQ(pointer(e), std::pair(static_cast<std::int32_t>(app_.last_pointer->first),
                                      static_cast<std::int32_t>(app_.last_pointer->second)));
    }
  }
}

TEST_F(HeadlessView, KeysTypedOverThePictureGoInOrderAndNotWhileAFieldHasFocus) {
  frame({});
  const std::vector<Typed> letter_then_ctrl{
      {GLFW_KEY_A, GLFW_PRESS}, {GLFW_KEY_LEFT_CONTROL, GLFW_PRESS}, {GLFW_KEY_A, GLFW_RELEASE}};
  // A goes before Ctrl although Ctrl's code is lower, and Ctrl is left held on the host.
  EXPECT_EQ(frame({kOnPicture}, letter_then_ctrl),
            (std::vector{key(K::KeyDown, 0x41), key(K::KeyDown, 17), key(K::KeyUp, 0x41)}));

  // Clicking a side-panel field gives it the keys: the held Ctrl is let go on the
  // host and nothing typed into the field goes there.
  EXPECT_EQ(frame({field_, true}), (std::vector{key(K::KeyUp, 17)}));
  EXPECT_TRUE(frame({field_, false}).empty());
  // Focus stays with the field after the click, so even keys typed with the pointer over the
  // picture send nothing.
  EXPECT_TRUE(frame({kOnPicture}, {{GLFW_KEY_B, GLFW_PRESS}, {GLFW_KEY_B, GLFW_RELEASE}}).empty());
}

// With the host's pointer drawn here, the hand's moves over the picture go to the
// host with no button held, once per new place; otherwise hovering sends nothing.
TEST_F(HeadlessView, HoverMovesGoOnlyWhileTheViewDrawsTheHostsPointer) {
  // With pointer_local off, hovering over the picture sends nothing, even when the pointer moves.
  frame({});
  const ImVec2 nearby{kOnPicture.x + 20, kOnPicture.y + 10};
  EXPECT_TRUE(frame({kOnPicture}).empty());
  EXPECT_TRUE(frame({nearby}).empty());

  // From here each new place on the picture sends one Move. nearby lies right of and below
  // kOnPicture, so its host coordinates are larger.
  app_.shared->remote_screen.pointer_local.store(true);
  const auto first = frame({kOnPicture});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, static_cast<std::uint8_t>(K::Move));
  EXPECT_TRUE(frame({kOnPicture}).empty()) << "a still hand sends nothing";
  const auto second = frame({nearby});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_GT(second[0].x, first[0].x);
  EXPECT_GT(second[0].y, first[0].y);
  EXPECT_TRUE(frame({kOnMargin}).empty()) << "the margin is not the host's";
  EXPECT_TRUE(frame({field_}).empty()) << "the side panel is not the host's";
}

// pointer_place shows the hand's place while less than kHandSettles has passed since the hand
// moved. It shows the host's place from kHandSettles on, or whenever the hand is off the picture.
TEST(RemoteCursor, FollowsTheHandWhileItMovesAndTheHostOtherwise) {
  using namespace std::chrono_literals;
  const std::pair<std::int32_t, std::int32_t> host{10, 20};
  const std::pair<std::uint32_t, std::uint32_t> hand{300, 400};
  EXPECT_EQ(pointer_place(hand, 0ms, host), std::pair(300, 400));
  EXPECT_EQ(pointer_place(hand, kHandSettles - 1ms, host), std::pair(300, 400));
  EXPECT_EQ(pointer_place(hand, kHandSettles, host), host) << "a program moved it on the host";
  EXPECT_EQ(pointer_place(std::nullopt, 0ms, host), host) << "the hand is off the picture";
}

// Each 0xAARRGGBB word becomes R, G, B, A bytes with the colours scaled by 255 / alpha. For
// example, 0x40 at alpha 0x80 comes to about 0x80, and 0xFF at alpha 0x80 would pass 255, so it is
// clamped. Alpha 0 gives all zeros.
TEST(RemoteCursor, ShapesBecomeStraightAlpha) {
  const std::vector<std::uint32_t> argb{0xFF102030, 0x80404040, 0x00000000, 0x80FF0000};
  const std::vector<std::uint8_t> want{0x10, 0x20, 0x30, 0xFF,   // opaque: as it is
                                       0x80, 0x80, 0x80, 0x80,   // half: colours doubled
                                       0x00, 0x00, 0x00, 0x00,   // clear
                                       0xFF, 0x00, 0x00, 0x80};  // over-bright: clamped
  EXPECT_EQ(straight_rgba(argb), want);
}

// Labels number monitors from 1, then give the name if any, then width x height, and mark the
// primary. An empty name and the position are left out.
TEST(MonitorPicker, EntriesNameNumberSizeAndThePrimary) {
  EXPECT_EQ(monitor_label(0, {"HDMI-1", 0, 0, 1920, 1080, true}), "1 HDMI-1 1920×1080 (основний)");
  EXPECT_EQ(monitor_label(1, {"", -1280, 0, 1280, 1024, false}), "2 1280×1024");
}

}  // namespace
}  // namespace vx::app::ui
