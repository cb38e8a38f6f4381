#ifndef VX_NATIVE_NATIVE_CODEC_H
#define VX_NATIVE_NATIVE_CODEC_H
/* The native codec library's flat interface: hardware video encoders and the HEVC/AV1
 * decoders, for callers that load the library at run time. Only C types cross it.
 * Linux builds libvx_native.so (NVENC and VAAPI encoders, FFmpeg decoders); Windows
 * builds vx_native.dll (NVENC and Media Foundation encoders, Media Foundation decoders).
 * Every encoder and every decoder back-end has the same four (three) functions, so a
 * loader resolves them by prefix.
 *
 * Ownership: every open function returns a handle the caller owns and must pass to the
 * matching close function once (null is allowed there); a null handle from open means
 * the back-end is unavailable. Label strings belong to their handle and live as long
 * as it does.
 *
 * Threading: a handle is used by one thread at a time. Different handles may be used on
 * different threads at once (the host's encoder probe opens a decoder while a viewer
 * decodes).
 *
 * Codes: codec 1 H.264, 2 HEVC, 3 AV1; chroma 1 = 4:2:0, 3 = 4:4:4. Encode functions
 * return 0 on success and decode functions 1 (picture written) or 0 (none yet); failures
 * are the negative codes below. When the environment variable VX_CODEC_DEBUG is set the
 * library explains failed opens on standard error; otherwise it is silent. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a signature or a meaning below changes; a caller refuses a library
 * whose number differs from the one it was built with. */
#define VX_NATIVE_ABI_VERSION 1

#define VX_NATIVE_BAD_ARGUMENT (-1)
#define VX_NATIVE_INPUT_FAILED (-2)
#define VX_NATIVE_CODEC_FAILED (-3)
#define VX_NATIVE_OUTPUT_FAILED (-4)
#define VX_NATIVE_BUFFER_TOO_SMALL (-5)
#define VX_NATIVE_OUT_OF_MEMORY (-6)

#if defined(_WIN32)
#if defined(VX_NATIVE_BUILDING)
#define VX_NATIVE_EXPORT __declspec(dllexport)
#else
#define VX_NATIVE_EXPORT
#endif
#else
#define VX_NATIVE_EXPORT __attribute__((visibility("default")))
#endif

/* What a loader looks for on this platform: the library's file name, the prefix and
 * default label of the encoder back-end tried after NVENC (used when the back-end
 * reports no label of its own), and the decoder's prefix. */
#if defined(_WIN32)
#define VX_NATIVE_LIBRARY_NAME "vx_native.dll"
#define VX_NATIVE_SECOND_ENCODER "mfenc"
#define VX_NATIVE_SECOND_ENCODER_LABEL "GPU"
#define VX_NATIVE_DECODER "mfdec"
#else
#define VX_NATIVE_LIBRARY_NAME "libvx_native.so"
#define VX_NATIVE_SECOND_ENCODER "vaenc"
#define VX_NATIVE_SECOND_ENCODER_LABEL "VAAPI"
#define VX_NATIVE_DECODER "avdec"
#endif

/* The handles; opaque, and declared everywhere so that a loader's types do not depend
 * on the platform. */
typedef struct NvencEncoder NvencEncoder;
typedef struct VaencEncoder VaencEncoder;
typedef struct MfEncoder MfEncoder;
typedef struct AvDecoder AvDecoder;
typedef struct MfDecoder MfDecoder;

VX_NATIVE_EXPORT int vx_native_abi_version(void);

/* Hardware encoders. open: width and height even and at least 16, bitrate in bit/s,
 * preset 0-2 (others act as 1), allow444 non-zero to allow 4:4:4, ceiling the best codec
 * the back-end may open (0 or less means 3); the opened codec and chroma are written to
 * the last two arguments. encode: one BGRA frame of height rows, `stride` bytes apart (the
 * caller guarantees height * stride readable bytes), into `out`; `*out_length` is the
 * access unit's size, 0 when the encoder produced nothing for this input yet. */
VX_NATIVE_EXPORT NvencEncoder* nvenc_open(int width, int height, int bitrate, int preset,
                                          int allow444, int ceiling, int* codec, int* chroma);
VX_NATIVE_EXPORT int nvenc_encode(NvencEncoder* encoder, const uint8_t* bgra, int stride,
                                  int force_keyframe, uint8_t* out, int capacity, int* out_length);
VX_NATIVE_EXPORT const char* nvenc_label(const NvencEncoder* encoder);
VX_NATIVE_EXPORT void nvenc_close(NvencEncoder* encoder);
/* Optional fifth call of an encoder back-end (a loader copes without it): a new
 * target bit rate from the next frame on, without a key frame. Returns 0, or
 * VX_NATIVE_CODEC_FAILED when the session cannot change its rate in place. */
VX_NATIVE_EXPORT int nvenc_set_bitrate(NvencEncoder* encoder, int bitrate);

#if defined(_WIN32)
/* A vendor's hardware encoder found through Media Foundation. open refuses sizes below
 * 32 x 32 and odd ones. */
VX_NATIVE_EXPORT MfEncoder* mfenc_open(int width, int height, int bitrate, int preset, int allow444,
                                       int ceiling, int* codec, int* chroma);
VX_NATIVE_EXPORT int mfenc_encode(MfEncoder* encoder, const uint8_t* bgra, int stride,
                                  int force_keyframe, uint8_t* out, int capacity, int* out_length);
VX_NATIVE_EXPORT const char* mfenc_label(const MfEncoder* encoder);
VX_NATIVE_EXPORT void mfenc_close(MfEncoder* encoder);
VX_NATIVE_EXPORT int mfenc_set_bitrate(MfEncoder* encoder, int bitrate);
#else
VX_NATIVE_EXPORT VaencEncoder* vaenc_open(int width, int height, int bitrate, int preset,
                                          int allow444, int ceiling, int* codec, int* chroma);
VX_NATIVE_EXPORT int vaenc_encode(VaencEncoder* encoder, const uint8_t* bgra, int stride,
                                  int force_keyframe, uint8_t* out, int capacity, int* out_length);
VX_NATIVE_EXPORT const char* vaenc_label(const VaencEncoder* encoder);
VX_NATIVE_EXPORT void vaenc_close(VaencEncoder* encoder);
VX_NATIVE_EXPORT int vaenc_set_bitrate(VaencEncoder* encoder, int bitrate);
#endif

/* HEVC (2) and AV1 (3) decoders. open: the size the peer announced. decode: one access
 * unit; on a picture, tightly packed RGBA (R, G, B, 255) of the stream's own size goes
 * to `out`, whose capacity must hold it (else VX_NATIVE_BUFFER_TOO_SMALL), and that size
 * is reported. */
#if defined(_WIN32)
/* Media Foundation decoders (codec 1 opens an H.264 one). Here the picture is converted
 * at the size the decoder was opened with, and that size is reported. */
VX_NATIVE_EXPORT MfDecoder* mfdec_open(int codec, int width, int height);
VX_NATIVE_EXPORT int mfdec_decode(MfDecoder* decoder, const uint8_t* data, int length, uint8_t* out,
                                  int capacity, int* width, int* height);
VX_NATIVE_EXPORT void mfdec_close(MfDecoder* decoder);
#else
VX_NATIVE_EXPORT AvDecoder* avdec_open(int codec, int width, int height);
VX_NATIVE_EXPORT int avdec_decode(AvDecoder* decoder, const uint8_t* data, int length, uint8_t* out,
                                  int capacity, int* width, int* height);
VX_NATIVE_EXPORT void avdec_close(AvDecoder* decoder);
#endif

#ifdef __cplusplus
}
#endif

#endif /* VX_NATIVE_NATIVE_CODEC_H */
