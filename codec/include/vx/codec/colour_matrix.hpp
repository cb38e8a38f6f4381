#pragma once
// The one colour definition every encoder input and decoder output shares: BT.601
// in limited ("studio") range, luma 16-235 and chroma 16-240 around 128, in 8-bit
// fixed point (coefficients scaled by 256). Limited range is what a stream says when
// its VUI says nothing, so any decoder -- ours, a hardware one, a third party's --
// shows our streams the same way without extra signalling.
//
// Only constants live here: the conversion loops are compiled once per instruction
// set, and an inline function from a header could be picked by the linker from the
// build for the wrong CPU.
namespace vx::codec::bt601 {

inline constexpr int kShift = 8;
inline constexpr int kRound = 1 << (kShift - 1);
inline constexpr int kLumaOffset = 16;
inline constexpr int kChromaOffset = 128;

// R, G, B -> Y, U (Cb), V (Cr).
inline constexpr int kYr = 66, kYg = 129, kYb = 25;
inline constexpr int kUr = -38, kUg = -74, kUb = 112;
inline constexpr int kVr = 112, kVg = -94, kVb = -18;

// Y, U, V -> R, G, B, applied to (Y - 16), (U - 128) and (V - 128).
inline constexpr int kLuma = 298;
inline constexpr int kRv = 409;
inline constexpr int kGu = -100, kGv = -208;
inline constexpr int kBu = 516;

}  // namespace vx::codec::bt601
