// A stand-in native codec library with the real flat interface, loaded by the tests
// through the same path as the real one. The test sets what each back-end can open and
// reads back the calls it received.
#include <cstring>
#include <string>

#include "vx/native/native_codec.h"

extern "C" {

struct FakeNativeScenario {
  int nvenc_codec;  // best codec NVENC opens; 0: none
  int nvenc_h264_too;
  const char* nvenc_label;
  int vaenc_codec;  // best codec VAAPI opens; 0: none
  const char* vaenc_label;
  int decodable[4];  // by codec: avdec_open succeeds
};

VX_NATIVE_EXPORT void fake_native_set(const FakeNativeScenario* scenario);
VX_NATIVE_EXPORT const char* fake_native_log(void);
}

namespace {

FakeNativeScenario g_scenario{};
std::string g_nvenc_label, g_vaenc_label;
std::string g_log;

void log(const std::string& entry) { g_log += g_log.empty() ? entry : " " + entry; }

struct FakeEncoder {
  std::string prefix;
  std::string label;
  int width = 0;
  int height = 0;
};

// Reads every pixel the real library would read, as the interface allows it to, so a
// caller that hands over less than that is caught by the address sanitizer.
int touch(const FakeEncoder& e, const uint8_t* bgra, int stride) {
  int sum = 0;
  for (int y = 0; y < e.height; ++y) {
    for (int x = 0; x < e.width * 4; ++x) {
      sum += bgra[static_cast<std::size_t>(y) * stride + x];
    }
  }
  return sum;
}

}  // namespace

struct NvencEncoder : FakeEncoder {};
struct VaencEncoder : FakeEncoder {};

namespace {

template <typename Encoder>
Encoder* open(const char* prefix, int best, bool h264_too, const std::string& label, int width,
              int height, int ceiling, int* codec, int* chroma) {
  log(std::string(prefix) + "_open:" + std::to_string(ceiling));
  int opened = 0;
  if (best != 0 && best <= ceiling) {
    opened = best;
  } else if (best != 0 && h264_too) {
    opened = 1;
  }
  if (opened == 0) {
    return nullptr;
  }
  *codec = opened;
  *chroma = 1;
  return new Encoder{{prefix, label, width, height}};
}

}  // namespace
struct AvDecoder {
  int codec;
};

extern "C" {

void fake_native_set(const FakeNativeScenario* scenario) {
  g_scenario = *scenario;
  g_nvenc_label = scenario->nvenc_label ? scenario->nvenc_label : "";
  g_vaenc_label = scenario->vaenc_label ? scenario->vaenc_label : "";
  g_log.clear();
}

const char* fake_native_log(void) { return g_log.c_str(); }

int vx_native_abi_version(void) { return VX_NATIVE_ABI_VERSION; }

NvencEncoder* nvenc_open(int width, int height, int, int, int, int ceiling, int* codec,
                         int* chroma) {
  return open<NvencEncoder>("nvenc", g_scenario.nvenc_codec, g_scenario.nvenc_h264_too != 0,
                            g_nvenc_label, width, height, ceiling, codec, chroma);
}
int nvenc_encode(NvencEncoder* e, const uint8_t* bgra, int stride, int, uint8_t* out, int capacity,
                 int* length) {
  log("nvenc_encode:" + std::to_string(stride));
  if (capacity < 1) {
    return VX_NATIVE_BUFFER_TOO_SMALL;
  }
  volatile int sum = touch(*e, bgra, stride);
  (void)sum;
  out[0] = 0x4E;
  *length = 1;
  return 0;
}
const char* nvenc_label(const NvencEncoder* e) { return e ? e->label.c_str() : ""; }
void nvenc_close(NvencEncoder* e) {
  if (e) {
    log("nvenc_close");
  }
  delete e;
}

VaencEncoder* vaenc_open(int width, int height, int, int, int, int ceiling, int* codec,
                         int* chroma) {
  return open<VaencEncoder>("vaenc", g_scenario.vaenc_codec, false, g_vaenc_label, width, height,
                            ceiling, codec, chroma);
}
int vaenc_encode(VaencEncoder*, const uint8_t*, int, int, uint8_t*, int, int*) {
  return VX_NATIVE_CODEC_FAILED;
}
const char* vaenc_label(const VaencEncoder* e) { return e ? e->label.c_str() : ""; }
void vaenc_close(VaencEncoder* e) {
  if (e) {
    log("vaenc_close");
  }
  delete e;
}

AvDecoder* avdec_open(int codec, int, int) {
  log("avdec_open:" + std::to_string(codec));
  if (codec < 0 || codec > 3 || g_scenario.decodable[codec] == 0) {
    return nullptr;
  }
  return new AvDecoder{codec};
}
int avdec_decode(AvDecoder*, const uint8_t*, int, uint8_t*, int, int*, int*) { return 0; }
void avdec_close(AvDecoder* d) {
  if (d) {
    log("avdec_close");
  }
  delete d;
}

}  // extern "C"
