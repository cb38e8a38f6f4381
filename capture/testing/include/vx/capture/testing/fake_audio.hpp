#pragma once
// Sound devices for the session loops' tests: a loopback capture that yields a
// script of chunks, silences and errors, and an output that records what it is
// given. Header-only.
//
// The loop under test owns the device; the test keeps the shared script or record
// to drive and inspect it. Single-threaded, like the real devices.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vx/capture/audio.hpp"

namespace vx::capture::testing {

struct Silence {};

struct LoopbackScript {
  // Each read takes the front step; an empty script reads as silence.
  std::deque<std::variant<AudioChunk, Silence, DesktopError>> steps;
  int reads = 0;
  int stops = 0;
  bool alive = true;  // false once the capture was dropped

  void chunk(std::vector<std::int16_t> samples, std::uint32_t rate = 48000,
             std::uint16_t channels = 2) {
    steps.emplace_back(AudioChunk{std::move(samples), rate, channels});
  }
  void silence() { steps.emplace_back(Silence{}); }
  void fail(std::string text) {
    steps.emplace_back(DesktopError{DesktopError::Kind::Audio, std::move(text)});
  }
};

class ScriptedLoopback final : public LoopbackCapture {
 public:
  explicit ScriptedLoopback(std::shared_ptr<LoopbackScript> script) : script_(std::move(script)) {}
  ~ScriptedLoopback() override { script_->alive = false; }

  DesktopResult<std::optional<AudioChunk>> read() override {
    ++script_->reads;
    if (script_->steps.empty()) {
      return std::nullopt;
    }
    auto step = std::move(script_->steps.front());
    script_->steps.pop_front();
    if (auto* chunk = std::get_if<AudioChunk>(&step)) {
      return std::move(*chunk);
    }
    if (auto* error = std::get_if<DesktopError>(&step)) {
      return std::unexpected(std::move(*error));
    }
    return std::nullopt;
  }

  void stop() override { ++script_->stops; }

 private:
  std::shared_ptr<LoopbackScript> script_;
};

struct PlayedSound {
  std::vector<std::int16_t> samples;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};

struct OutputRecord {
  std::vector<PlayedSound> played;
  // When set, every play fails with it (and records nothing).
  std::optional<DesktopError> failure;
  bool alive = true;
};

class RecordingOutput final : public AudioOutput {
 public:
  explicit RecordingOutput(std::shared_ptr<OutputRecord> record) : record_(std::move(record)) {}
  ~RecordingOutput() override { record_->alive = false; }

  DesktopResult<void> play(std::span<const std::int16_t> samples, std::uint16_t channels,
                           std::uint32_t rate) override {
    if (record_->failure) {
      return std::unexpected(*record_->failure);
    }
    record_->played.push_back(PlayedSound{{samples.begin(), samples.end()}, channels, rate});
    return {};
  }

 private:
  std::shared_ptr<OutputRecord> record_;
};

}  // namespace vx::capture::testing
