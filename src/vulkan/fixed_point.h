#pragma once

// 32.32 fixed-point tallies of the forward photon shaders: each counter is two
// little-endian 32-bit words, the fraction x 2^32 and the integer part.

#include <cstdint>
#include <vector>

namespace vora::vulkan {

class Buffer;

// 2n words in, n floats out: high + low x 2^-32, in double, rounded to float.
std::vector<float> decode_fixed_point(const std::uint32_t* words, std::uint64_t n);

// Downloads n counters from the start of the buffer and decodes them.
std::vector<float> download_fixed_point(const Buffer& buffer, std::uint64_t n);

}  // namespace vora::vulkan
