#pragma once
// The seam between encoder selection / decoder dispatch and the hardware back-ends of
// the native codec library. A back-end is an opener that yields an opened session or
// nothing; the built-in lists come from the native codec library when it loads (else
// they are empty and the software paths serve every request). Tests pass their own.
//
// Sessions are owned by one VideoEncoder or VideoDecoder and used on its thread only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::codec {

struct HardwareEncoderRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;  // bit/s
  std::uint8_t preset = 1;
  bool allow444 = false;
  std::uint8_t codec_ceiling = 3;  // the best codec the back-end may open
};

// An opened hardware encoder session; closed by its destructor.
class HardwareEncoder {
 public:
  virtual ~HardwareEncoder() = default;
  // The back-end's own label ("QSV HEVC"), or empty.
  virtual std::string label() const = 0;
  // The codec and chroma format the back-end reports having opened, unvalidated.
  virtual int codec() const = 0;
  virtual int chroma() const = 0;
  // Encodes one BGRA frame into `out`. Returns 0 and sets `length` (0 or less means
  // nothing yet), or a negative code.
  virtual int encode(std::span<const std::uint8_t> bgra, std::size_t stride, bool force_keyframe,
                     std::span<std::uint8_t> out, int& length) = 0;
  // A new target bit rate in place; false when the session cannot change it.
  virtual bool set_bitrate(std::uint32_t) { return false; }
};

struct HardwareEncoderBackend {
  std::string_view name;           // "nvenc", "mfenc": the prefix of its encode errors
  std::string_view default_label;  // shown when the session reports no label
  std::function<std::unique_ptr<HardwareEncoder>(const HardwareEncoderRequest&)> open;
};

// An opened hardware decoder session for one codec at one size.
class HardwareDecoder {
 public:
  virtual ~HardwareDecoder() = default;
  // Decodes one access unit into `out` (RGBA). Returns 1 with `width` and `height`
  // set when a picture was written, 0 when none is available yet, negative on error.
  virtual int decode(std::span<const std::uint8_t> data, std::span<std::uint8_t> out,
                     std::uint32_t& width, std::uint32_t& height) = 0;
};

using HardwareDecoderOpener = std::function<std::unique_ptr<HardwareDecoder>(
    std::uint8_t codec, std::uint32_t width, std::uint32_t height)>;

// The native codec library (a shared object with a flat C interface), loaded at run
// time so that a machine without it or without its FFmpeg libraries still runs the
// software paths. Immutable once loaded and usable from any thread; every session
// opened through it keeps it loaded while the session lives.
class NativeCodecLibrary {
 public:
  struct Api;

  // Loads the library at `path`: null when it is missing, does not load (its own
  // dependencies absent) or speaks another interface version.
  static std::shared_ptr<const NativeCodecLibrary> load(const std::filesystem::path& path);
  // The library of this installation, looked for beside the executable and then on
  // the loader's search path; loaded once per process, null when unavailable.
  static std::shared_ptr<const NativeCodecLibrary> installed();

  // NVENC, then the platform's own (VAAPI on Linux, Media Foundation on Windows).
  std::span<const HardwareEncoderBackend> encoder_backends() const { return backends_; }
  // HEVC and AV1 decoders.
  HardwareDecoderOpener decoder_opener() const;

  explicit NativeCodecLibrary(std::shared_ptr<const Api> api);

 private:
  std::shared_ptr<const Api> api_;
  std::vector<HardwareEncoderBackend> backends_;
};

// The hardware encoders of this installation, best first (empty without the native
// codec library).
std::span<const HardwareEncoderBackend> hardware_encoder_backends();

// Opens this build's hardware decoder for `codec` at width x height, or returns null.
std::unique_ptr<HardwareDecoder> open_hardware_decoder(std::uint8_t codec, std::uint32_t width,
                                                       std::uint32_t height);

}  // namespace vx::codec
