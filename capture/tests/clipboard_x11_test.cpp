// The X11 clipboard against another real program (xclip) on the test display.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vx/capture/clipboard.hpp"

namespace vx::capture {
namespace {

using namespace std::chrono_literals;

// Builds an input of a given byte size from a repeated unit, reserving the memory once; the tests
// use it to reach kClipboardMaxBytes and to go past it.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    out.append(unit);
  }
  return out;
}

// Each test gets a Clipboard on the display named by VX_TEST_DISPLAY, and xclip, run through shell
// pipes, plays the other program that copies and pastes.
class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("VX_TEST_DISPLAY");
    if (display == nullptr || *display == '\0') {
      GTEST_SKIP() << "VX_TEST_DISPLAY not set";
    }
    display_ = display;
    auto clipboard = open_x11_clipboard(display_);
    // Once a display is named, a clipboard that cannot be opened is a failure rather than a skip.
    ASSERT_TRUE(clipboard.has_value()) << clipboard.error().display();
    clipboard_ = std::move(*clipboard);
  }

  // Taking the selection ends any xclip still serving it.
  void TearDown() override {
    // clipboard_ is null when SetUp skipped or when a test dropped it on purpose, so the takeover
    // is skipped then.
    if (clipboard_) {
      [[maybe_unused]] auto taken = clipboard_->clipboard_write("test over");
    }
  }

  std::string xclip(std::string_view args) const {
    // timeout 5 bounds every xclip run, so an owner that stalls cannot hang the whole suite.
    return "timeout 5 xclip -display " + display_ + " -selection clipboard " + std::string(args);
  }

  // Another program copies bytes offered as one target; returns once the owner
  // change is visible to us.
  void other_copies(std::string_view bytes, std::string_view target = "UTF8_STRING") {
    // The sequence is taken before xclip starts, so the change that xclip causes is the one
    // awaited.
    const std::uint32_t before = clipboard_->clipboard_sequence();
    // xclip stays behind as the owner: it must not hold the test's output open.
    FILE* pipe = popen(xclip(fmt("-t {} -i >/dev/null 2>&1", target)).c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), pipe);
    // A nonzero exit status from xclip fails the case here, before the test waits for an owner
    // change that will never come.
    ASSERT_EQ(pclose(pipe), 0);
    // Without this wait, a read could still see the previous owner's text.
    wait_for_change(before);
  }

  // What another program pastes, or nothing when it fails.
  std::optional<std::string> other_pastes(std::string_view target = "UTF8_STRING") const {
    FILE* pipe = popen(xclip(fmt("-t {} -o 2>/dev/null", target)).c_str(), "r");
    if (pipe == nullptr) {
      return std::nullopt;
    }
    std::string out;
    char buffer[65536];
    std::size_t n = 0;
    // Reads in 64 KiB pieces until end of file, so large transfers arrive whole.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
    }
    if (pclose(pipe) != 0) {
      return std::nullopt;
    }
    return out;
  }

  void wait_for_change(std::uint32_t before) {
    // Polls every 5 ms for up to 3 s.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (clipboard_->clipboard_sequence() == before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(clipboard_->clipboard_sequence(), before) << "no owner change seen";
  }

  // Replaces only the first "{}"; the pattern must contain one, because a failed find gives npos
  // and replace then throws std::out_of_range.
  static std::string fmt(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    out.replace(out.find("{}"), 2, value);
    return out;
  }

  std::string display_;
  std::unique_ptr<Clipboard> clipboard_;
};

struct ReadCase {
  const char* name;
  std::string copied;
  const char* target;
  // nullopt marks input that clipboard_read must refuse: too large, not text, or empty.
  std::optional<std::string> read;
};

TEST_F(X11ClipboardTest, ReadsWhatAnotherProgramCopiedWithinTheLimits) {
  const std::string cyrillic_ok = repeat("ж", 100000);    // 200000 bytes, by INCR
  const std::string cyrillic_long = repeat("ж", 140000);  // 280000 bytes
  const std::string ascii_max = repeat("a", kClipboardMaxBytes);
  const ReadCase cases[] = {
      {"plain", "hello, світ", "UTF8_STRING", "hello, світ"},
      {"ascii at the limit", ascii_max, "UTF8_STRING", ascii_max},
      {"one byte over", ascii_max + "a", "UTF8_STRING", std::nullopt},
      {"cyrillic under the limit", cyrillic_ok, "UTF8_STRING", cyrillic_ok},
      {"cyrillic over the limit", cyrillic_long, "UTF8_STRING", std::nullopt},
      {"invalid utf-8 replaced",
       "a\xff"
       "b\xe2\x82",
       "UTF8_STRING", "a\uFFFDb\uFFFD"},
      {"latin-1 STRING only", "caf\xe9", "STRING", "café"},
      {"a picture only", "\x89PNG\r\n", "image/png", std::nullopt},
      {"empty text", "", "UTF8_STRING", std::nullopt},
  };
  // The cases share one selection in order, and each copy replaces the owner, so every read sees
  // only its own case.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    other_copies(c.copied, c.target);
    EXPECT_EQ(clipboard_->clipboard_read(), c.read);
  }
}

TEST_F(X11ClipboardTest, OurWriteIsPastedByAnotherProgram) {
  // "ї0123456" is 9 bytes, because ї takes two, so kClipboardMaxBytes / 9 repeats stay within the
  // limit.
  const std::string large = repeat("ї0123456", kClipboardMaxBytes / 9);  // INCR both ways
  for (const std::string& text : {std::string("copied here"), large}) {
    ASSERT_TRUE(clipboard_->clipboard_write(text).has_value());
    EXPECT_EQ(other_pastes(), text);
    EXPECT_EQ(clipboard_->clipboard_read(), text);
  }
  ASSERT_TRUE(clipboard_->clipboard_write("naïve ж").has_value());
  // The STRING target gets Latin-1: ï becomes the single byte 0xEF, and ж, which has no Latin-1
  // form, becomes '?'. TEXT still returns UTF-8.
  EXPECT_EQ(other_pastes("STRING"), "na\xefve ?");
  EXPECT_EQ(other_pastes("TEXT"), "naïve ж");
  const auto targets = other_pastes("TARGETS");
  ASSERT_TRUE(targets.has_value());
  EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos);
}

TEST_F(X11ClipboardTest, WriteRefusesEmptyAndOverlongText) {
  for (const std::string& text : {std::string(), repeat("a", kClipboardMaxBytes + 1)}) {
    auto written = clipboard_->clipboard_write(text);
    ASSERT_FALSE(written.has_value());
    // Both the empty text and limit + 1 bytes fail with the same Input error; the next line shows
    // that exactly the limit is accepted.
    EXPECT_EQ(written.error(), (DesktopError{DesktopError::Kind::Input, "clipboard size"}));
  }
  EXPECT_TRUE(clipboard_->clipboard_write(repeat("a", kClipboardMaxBytes)).has_value());
}

TEST_F(X11ClipboardTest, SequenceCountsEveryOwnerChangeOurWritesIncluded) {
  const std::uint32_t start = clipboard_->clipboard_sequence();
  ASSERT_TRUE(clipboard_->clipboard_write("one").has_value());
  const std::uint32_t after_write = clipboard_->clipboard_sequence();
  EXPECT_NE(after_write, start);
  // Reading twice with no owner change in between must give the same value.
  EXPECT_EQ(clipboard_->clipboard_sequence(), after_write) << "no change, no advance";
  ASSERT_TRUE(clipboard_->clipboard_write("one more").has_value());
  EXPECT_NE(clipboard_->clipboard_sequence(), after_write) << "a write while owning";
  other_copies("two");
  EXPECT_EQ(clipboard_->clipboard_read(), "two");
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersReadsAsNothing) {
  const std::uint32_t before = clipboard_->clipboard_sequence();
  // -quiet keeps xclip in the foreground, so $! is the owner itself.
  const std::string command = "printf stuck | xclip -display " + display_ +
                              " -selection clipboard -quiet -i >/dev/null 2>&1 & echo $!";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  int pid = 0;
  // The pid comes from echo $!, so the process stopped below is the owner itself.
  ASSERT_EQ(fscanf(pipe, "%d", &pid), 1);
  pclose(pipe);
  wait_for_change(before);
  // A stopped owner never answers the conversion request, so the read must give up and return
  // nothing instead of blocking.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  EXPECT_EQ(clipboard_->clipboard_read(), std::nullopt);
  // The stopped owner is killed afterwards so that it does not stay behind.
  kill(pid, SIGKILL);
}

TEST_F(X11ClipboardTest, DroppingTheObjectGivesTheSelectionUp) {
  ASSERT_TRUE(clipboard_->clipboard_write("short-lived").has_value());
  EXPECT_EQ(other_pastes(), "short-lived");
  clipboard_.reset();
  // With the object gone, nobody owns the selection, so xclip's paste fails.
  EXPECT_EQ(other_pastes(), std::nullopt);
}

}  // namespace
}  // namespace vx::capture
