#pragma once

// Fixed-point tallies of the forward photon shaders: each counter is a 64-bit
// count of its band's unit (a power of two chosen from the band's power in
// the run), as two little-endian 32-bit words, the low word first.

#include <cstdint>
#include <vector>

namespace vora::vulkan {

class Buffer;

// 2n words in, n floats out: (high x 2^32 + low) x unit, in double, rounded to
// float; counter i of an array laid out band by band (the band the fastest
// index) has the unit units[i % bands].
std::vector<float> decode_fixed_point(const std::uint32_t* words, std::uint64_t n, const std::vector<double>& units);
std::vector<float> decode_fixed_point(const std::uint32_t* words, std::uint64_t n, double unit);

// Downloads n counters from the start of the buffer and decodes them.
std::vector<float> download_fixed_point(const Buffer& buffer, std::uint64_t n, const std::vector<double>& units);

}  // namespace vora::vulkan
