// Loading the native codec library and wrapping its flat C interface in the sessions
// that encoder selection and the video decoder drive.
#include <climits>
#include <filesystem>
#include <limits>

#include "shared_library.hpp"
#include "vx/codec/hardware.hpp"
#include "vx/native/native_codec.h"

namespace vx::codec {

// Holds the loaded library together with every entry point resolved from it. The function pointers
// are valid only while library stays open, which is why each session keeps a shared_ptr to the
// whole Api.
struct NativeCodecLibrary::Api {
  SharedLibrary library;

  // One set of flat calls per encoder back-end. Both back-ends share this layout and differ only
  // in symbol prefix and session type.
  template <typename Encoder>
  struct EncoderCalls {
    // Takes width, height, bitrate, preset, the 4:4:4 flag and the codec ceiling, and reports the
    // codec and chroma it chose through the two pointers.
    Encoder* (*open)(int, int, int, int, int, int, int*, int*) = nullptr;
    // Takes the session, the pixels, the stride, a keyframe flag, the output buffer and its
    // capacity, and writes the encoded length through the last pointer.
    int (*encode)(Encoder*, const std::uint8_t*, int, int, std::uint8_t*, int, int*) = nullptr;
    const char* (*label)(const Encoder*) = nullptr;
    void (*close)(Encoder*) = nullptr;
    int (*set_bitrate)(Encoder*, int) = nullptr;  // optional
  };
  EncoderCalls<NvencEncoder> nvenc;
  EncoderCalls<VaencEncoder> vaenc;
  AvDecoder* (*avdec_open)(int, int, int) = nullptr;
  int (*avdec_decode)(AvDecoder*, const std::uint8_t*, int, std::uint8_t*, int, int*,
                      int*) = nullptr;
  void (*avdec_close)(AvDecoder*) = nullptr;
};

namespace {

using Api = NativeCodecLibrary::Api;

// Casts the symbol's address to the pointer type of out. It returns false, leaving out null, when
// no such name is exported.
template <typename F>
bool resolve(const SharedLibrary& library, const char* name, F& out) {
  out = reinterpret_cast<F>(library.symbol(name));
  return out != nullptr;
}

// Resolves the four required calls under prefix, stopping at the first one missing. _set_bitrate
// is tried last, and the comma expression discards its result, so a missing one leaves the pointer
// null without failing the back-end. With prefix "nvenc" the names are nvenc_open, nvenc_encode,
// nvenc_label, nvenc_close and nvenc_set_bitrate.
template <typename Encoder>
bool resolve_encoder(const SharedLibrary& library, const std::string& prefix,
                     Api::EncoderCalls<Encoder>& calls) {
  return resolve(library, (prefix + "_open").c_str(), calls.open) &&
         resolve(library, (prefix + "_encode").c_str(), calls.encode) &&
         resolve(library, (prefix + "_label").c_str(), calls.label) &&
         resolve(library, (prefix + "_close").c_str(), calls.close) &&
         (resolve(library, (prefix + "_set_bitrate").c_str(), calls.set_bitrate), true);
}

// The flat interface takes int sizes. Values above INT_MAX could not be passed as int, so they are
// refused before any call.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Adapts one open encoder session to HardwareEncoder and closes it on destruction. Copying is
// deleted so each session is closed once.
template <typename Encoder>
class NativeEncoder final : public HardwareEncoder {
 public:
  NativeEncoder(std::shared_ptr<const Api> api, const Api::EncoderCalls<Encoder>& calls,
                Encoder* session, int codec, int chroma, std::uint32_t width, std::uint32_t height)
      : api_(std::move(api)),
        calls_(calls),
        session_(session),
        codec_(codec),
        chroma_(chroma),
        width_(width),
        height_(height) {}
  ~NativeEncoder() override { calls_.close(session_); }
  NativeEncoder(const NativeEncoder&) = delete;
  NativeEncoder& operator=(const NativeEncoder&) = delete;

  std::string label() const override { return calls_.label(session_); }
  // False when the back-end exports no set_bitrate, when bps exceeds INT_MAX (3000000000 is a
  // valid uint32 but not an int), or when the library returns nonzero.
  bool set_bitrate(std::uint32_t bps) override {
    return calls_.set_bitrate != nullptr && fits_int(bps) &&
           calls_.set_bitrate(session_, static_cast<int>(bps)) == 0;
  }
  int codec() const override { return codec_; }
  int chroma() const override { return chroma_; }

  int encode(std::span<const std::uint8_t> bgra, std::size_t stride, bool force_keyframe,
             std::span<std::uint8_t> out, int& length) override {
    // The library reads `height` rows of `stride` bytes and the first `width` pixels of
    // each, trusting the caller: a picture narrower or shorter than the session it was
    // opened for never gets there.
    if (!fits_int(stride) || stride / 4 < width_ ||
        bgra.size() / std::max<std::size_t>(stride, 1) < height_) {
      // A 1920-wide session with stride 7680 needs at least 7680 × height bytes. A stride of 7000
      // holds only 1750 pixels per row and is refused.
      return VX_NATIVE_BAD_ARGUMENT;
    }
    // An output buffer beyond INT_MAX is reported as INT_MAX bytes, so the library is never told
    // more than the span holds.
    const auto capacity = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
    return calls_.encode(session_, bgra.data(), static_cast<int>(stride), force_keyframe ? 1 : 0,
                         out.data(), capacity, &length);
  }

 private:
  std::shared_ptr<const Api> api_;  // keeps the library loaded while the session lives
  // Refers into the Api that api_ keeps alive, so it stays valid for the encoder's lifetime.
  const Api::EncoderCalls<Encoder>& calls_;
  Encoder* session_;
  int codec_;
  int chroma_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// Wraps one decoder session. Like NativeEncoder, it holds the Api so that avdec_close in the
// destructor still has loaded code to call.
class NativeDecoder final : public HardwareDecoder {
 public:
  NativeDecoder(std::shared_ptr<const Api> api, AvDecoder* session)
      : api_(std::move(api)), session_(session) {}
  ~NativeDecoder() override { api_->avdec_close(session_); }
  NativeDecoder(const NativeDecoder&) = delete;
  NativeDecoder& operator=(const NativeDecoder&) = delete;

  int decode(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, std::uint32_t& width,
             std::uint32_t& height) override {
    // An empty access unit, or one above INT_MAX bytes, is refused before reaching the library.
    if (data.empty() || !fits_int(data.size())) {
      return VX_NATIVE_BAD_ARGUMENT;
    }
    int w = 0, h = 0;
    const auto capacity = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
    const int r = api_->avdec_decode(session_, data.data(), static_cast<int>(data.size()),
                                     out.data(), capacity, &w, &h);
    // A positive result with a non-positive size counts as nothing decoded: 0 is returned and
    // width and height are left as they were, so no negative value is cast to a huge uint32.
    if (r > 0 && (w <= 0 || h <= 0)) {
      return 0;
    }
    // On a zero or negative result both sizes are set to 0, so a failure never comes with a
    // picture size.
    width = r > 0 ? static_cast<std::uint32_t>(w) : 0;
    height = r > 0 ? static_cast<std::uint32_t>(h) : 0;
    return r;
  }

 private:
  std::shared_ptr<const Api> api_;
  AvDecoder* session_;
};

// Each of these values is cast to int for *_open, so a request above INT_MAX in any of them gets
// no encoder.
bool fits_request(const HardwareEncoderRequest& r) {
  constexpr auto kMax = static_cast<std::uint32_t>(INT_MAX);
  return r.width <= kMax && r.height <= kMax && r.bitrate <= kMax;
}

// The factory captures the Api and a member pointer to one back-end's calls, and (*api).*calls
// selects nvenc or vaenc when the factory runs. If the request does not fit or open returns null,
// the factory returns null.
template <typename Encoder>
HardwareEncoderBackend encoder_backend(std::shared_ptr<const Api> api,
                                       const Api::EncoderCalls<Encoder> Api::*calls,
                                       std::string_view name, std::string_view default_label) {
  return {name, default_label,
          [api, calls](const HardwareEncoderRequest& r) -> std::unique_ptr<HardwareEncoder> {
            if (!fits_request(r)) {
              return nullptr;
            }
            const auto& c = (*api).*calls;
            int codec = 0, chroma = 0;
            Encoder* session = c.open(static_cast<int>(r.width), static_cast<int>(r.height),
                                      static_cast<int>(r.bitrate), r.preset, r.allow444 ? 1 : 0,
                                      r.codec_ceiling, &codec, &chroma);
            if (session == nullptr) {
              return nullptr;
            }
            // The encoder keeps the codec and chroma that open chose, and the request's width and
            // height for its per-frame size check.
            return std::make_unique<NativeEncoder<Encoder>>(api, c, session, codec, chroma, r.width,
                                                            r.height);
          }};
}

}  // namespace

// backends_ holds nvenc first, then the platform's own back-end.
NativeCodecLibrary::NativeCodecLibrary(std::shared_ptr<const Api> api) : api_(std::move(api)) {
  backends_.push_back(encoder_backend(api_, &Api::nvenc, "nvenc", "NVENC"));
  // The second back-end is the platform's own: VAAPI on Linux, Media Foundation on
  // Windows; both speak the same flat calls.
  backends_.push_back(
      encoder_backend(api_, &Api::vaenc, VX_NATIVE_SECOND_ENCODER, VX_NATIVE_SECOND_ENCODER_LABEL));
}

// Succeeds only when the ABI version matches and every required symbol resolves. Any failure
// returns null, and the Api is freed with the library inside it.
std::shared_ptr<const NativeCodecLibrary> NativeCodecLibrary::load(
    const std::filesystem::path& path) {
  auto opened = SharedLibrary::open(path);
  if (!opened) {
    return nullptr;
  }
  // The library is moved into the shared Api before any lookup, so the resolved pointers and the
  // handle they come from live and die together.
  auto api = std::make_shared<Api>();
  api->library = std::move(*opened);
  const SharedLibrary& library = api->library;
  int (*version)() = nullptr;
  // The version is checked before anything else is resolved: a library built for another ABI is
  // refused even when its names match.
  if (!resolve(library, "vx_native_abi_version", version) || version() != VX_NATIVE_ABI_VERSION ||
      !resolve_encoder(library, "nvenc", api->nvenc) ||
      !resolve_encoder(library, VX_NATIVE_SECOND_ENCODER, api->vaenc) ||
      !resolve(library, VX_NATIVE_DECODER "_open", api->avdec_open) ||
      !resolve(library, VX_NATIVE_DECODER "_decode", api->avdec_decode) ||
      !resolve(library, VX_NATIVE_DECODER "_close", api->avdec_close)) {
    return nullptr;
  }
  return std::make_shared<const NativeCodecLibrary>(std::move(api));
}

std::shared_ptr<const NativeCodecLibrary> NativeCodecLibrary::installed() {
  // Never unloaded: decoders held by other static objects may still close sessions
  // while the process exits, and FFmpeg's own exit-time state must not outlive its code.
  static const auto* const library = new std::shared_ptr<const NativeCodecLibrary>([] {
    // A copy next to the executable is tried first; the bare name goes to the platform loader only
    // if that is absent or fails to load. Whatever results, null included, is kept for the life of
    // the process.
    if (const auto dir = executable_dir(); !dir.empty()) {
      if (auto beside = load(dir / kNativeLibraryName)) {
        return beside;
      }
    }
    return load(kNativeLibraryName);
  }());
  return *library;
}

// The opener refuses a width or height above INT_MAX, since both are cast to int. Each decoder it
// returns holds the Api.
HardwareDecoderOpener NativeCodecLibrary::decoder_opener() const {
  return [api = api_](std::uint8_t codec, std::uint32_t width,
                      std::uint32_t height) -> std::unique_ptr<HardwareDecoder> {
    constexpr auto kMax = static_cast<std::uint32_t>(INT_MAX);
    if (width > kMax || height > kMax) {
      return nullptr;
    }
    AvDecoder* session = api->avdec_open(codec, static_cast<int>(width), static_cast<int>(height));
    if (session == nullptr) {
      return nullptr;
    }
    return std::make_unique<NativeDecoder>(api, session);
  };
}

}  // namespace vx::codec
