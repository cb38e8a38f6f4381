#include "ffmpeg.hpp"

#include <unistd.h>

#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace vx::native {

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Probing for absent hardware makes FFmpeg complain loudly; the caller falls back
    // to software silently, so the complaints only matter to someone debugging.
    av_log_set_level(debug_enabled() ? AV_LOG_ERROR : AV_LOG_QUIET);
  });
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::optional<std::string> first_render_node() {
  // The kernel numbers render nodes from 128; a machine has at most 64 of them.
  for (int minor = 128; minor < 192; ++minor) {
    std::string path = "/dev/dri/renderD" + std::to_string(minor);
    if (access(path.c_str(), R_OK | W_OK) == 0) {
      return path;
    }
  }
  return std::nullopt;
}

BufferPtr open_vaapi_device() {
  const auto node = first_render_node();
  if (!node) {
    return nullptr;
  }
  AVBufferRef* device = nullptr;
  if (const int r =
          av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node->c_str(), nullptr, 0);
      r < 0) {
    debug_line("vaapi", *node + ": " + av_error_text(r));
    return nullptr;
  }
  return BufferPtr(device);
}

}  // namespace vx::native
