/*
 * Wraps the OpenH264 software decoder. create builds a library decoder, owned through a deleter
 * that uninitialises and then destroys it, and configures it. decode_into feeds one access unit
 * and, when a picture comes out, converts its I420 planes into the caller's RGBA frame. decode is
 * the same call made into a fresh frame. Library failures come back as Result, with the decoder
 * state put into words by describe_decoder_state.
 */
#include "openh264_decoder.hpp"

#include <climits>

#include "openh264_status.hpp"
#include "vx/codec/yuv.hpp"

namespace vx::codec {
namespace {

// The exact bytes a plane spans, so the conversion never reads past the last row.
std::span<const std::uint8_t> plane(const unsigned char* data, int stride, std::size_t row_bytes,
                                    std::size_t rows) {
  // Spans stride × (rows − 1) plus the bytes of the last row. A 1920-wide luma plane with stride
  // 1984 and 1080 rows gives 1984 × 1079 + 1920 bytes. rows must be at least 1; decode_into calls
  // this only after checking that the picture size is positive.
  return {data, static_cast<std::size_t>(stride) * (rows - 1) + row_bytes};
}

}  // namespace

void OpenH264Decoder::Release::operator()(ISVCDecoder* decoder) const {
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}

Result<std::unique_ptr<OpenH264Decoder>> OpenH264Decoder::create() {
  ISVCDecoder* raw = nullptr;
  const long status = WelsCreateDecoder(&raw);
  DecoderPtr decoder(raw);
  if (status != 0 || !decoder) {
    return fail("cannot create decoder (error " + std::to_string(status) + ")");
  }
  int quiet = WELS_LOG_QUIET;
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param{};  // all zero: error concealment off, default bitstream type
  if (const long init = decoder->Initialize(&param); init != 0) {
    return fail("cannot initialise decoder (" + describe_decoder_state(static_cast<int>(init)) +
                ")");
  }
  // Quiet is set on both sides of Initialize, so the setting holds however Initialize treats the
  // earlier one.
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  int threads = 0;
  decoder->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
  return std::unique_ptr<OpenH264Decoder>(new OpenH264Decoder(std::move(decoder)));
}

Result<std::optional<DecodedFrame>> OpenH264Decoder::decode(std::span<const std::uint8_t> data) {
  DecodedFrame frame;
  auto made = decode_into(data, frame);
  if (!made) {
    return std::unexpected(made.error());
  }
  if (!*made) {
    return std::nullopt;
  }
  return frame;
}

Result<bool> OpenH264Decoder::decode_into(std::span<const std::uint8_t> data, DecodedFrame& frame) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("decode: access unit too large");
  }
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  DECODING_STATE state =
      decoder_->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info);
  // With no-delay decoding, a unit can be taken in without a picture coming out. If frames are
  // still buffered, one is flushed so that it appears now rather than with the next unit.
  if (state == dsErrorFree && info.iBufferStatus != 1) {
    int remaining = 0;
    decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    if (remaining > 0) {
      state = decoder_->FlushFrame(planes, &info);
    }
  }
  if (state != dsErrorFree) {
    return fail("decode: " + describe_decoder_state(state));
  }
  const SSysMEMBuffer& picture = info.UsrData.sSystemBuffer;
  // A clean decode with no picture is not an error: false tells the caller there is nothing to
  // show yet.
  if (info.iBufferStatus != 1 || picture.iWidth <= 0 || picture.iHeight <= 0) {
    return false;
  }
  if (picture.iFormat != videoFormatI420) {
    return fail("decode: picture is not I420");
  }
  frame.width = static_cast<std::uint32_t>(picture.iWidth);
  frame.height = static_cast<std::uint32_t>(picture.iHeight);
  // A reused picture of the same size is overwritten as it is: no zero fill.
  frame.rgba.resize(std::size_t{frame.width} * frame.height * 4);
  // Chroma is half size, rounded up: a 1921 × 1081 picture has 961 × 541 chroma samples.
  const std::size_t chroma_width = (frame.width + 1) / 2;
  const std::size_t chroma_rows = (frame.height + 1) / 2;
  const I420View view{plane(planes[0], picture.iStride[0], frame.width, frame.height),
                      plane(planes[1], picture.iStride[1], chroma_width, chroma_rows),
                      plane(planes[2], picture.iStride[1], chroma_width, chroma_rows),
                      static_cast<std::size_t>(picture.iStride[0]),
                      static_cast<std::size_t>(picture.iStride[1]),
                      frame.width,
                      frame.height};
  // The conversion is given frame.converted_from together with the buffer, so a frame reused
  // across calls carries that state from one decode to the next.
  if (auto converted = i420_to_rgba_changed(view, frame.converted_from, frame.rgba); !converted) {
    return fail("decode: " + converted.error().message);
  }
  return true;
}

}  // namespace vx::codec
