#pragma once
// The per-pixel loops behind yuv.hpp, compiled once per instruction-set level. Callers
// have checked every size; the kernels only read and write what the sizes allow.
#include <cstddef>
#include <cstdint>

namespace vx::codec::kernels {

struct Table {
  void (*bgra_to_i420)(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                       std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);
  void (*bgra_to_nv12)(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                       std::uint32_t height, std::uint8_t* out);
  void (*nv12_to_rgba)(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint32_t width,
                       std::uint32_t height, std::uint8_t* out);
  void (*i420_to_rgba)(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u,
                       const std::uint8_t* v, std::size_t uv_stride, std::uint32_t width,
                       std::uint32_t height, std::uint8_t* out);
};

// Plain x86-64 (SSE2) build; runs everywhere.
const Table& baseline();
// AVX2 + FMA build, or null when this CPU (or this compiler target) lacks it.
const Table* x86_64_v3();
// The best table for this CPU, chosen once.
const Table& best();

}  // namespace vx::codec::kernels
