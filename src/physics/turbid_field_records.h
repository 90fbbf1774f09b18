#pragma once

// Device records of a turbid orientation field: its cells, the bounds of
// each owner and the 32 orientation bins of every cell. Written by the field
// commits and read by the field kernels and the ray programs.

#include <cstdint>

namespace vora {

struct DeviceTurbidFieldCell {
    std::uint64_t morton_path = 0;
    std::uint32_t parent = 0xFFFFFFFFu;
    std::uint32_t owner = 0;
    std::uint32_t depth = 0;
    std::uint32_t sample_count = 0;
};
static_assert(sizeof(DeviceTurbidFieldCell) == 24);

struct DeviceTurbidFieldBounds {
    float min[3] = {};
    float pad0 = 0.0f;
    float max[3] = {};
    float pad1 = 0.0f;
};
static_assert(sizeof(DeviceTurbidFieldBounds) == 32);

struct DeviceTurbidFieldBin {
    float weight = 0.0f;
    float source_mean = 0.0f;
    float direct_mean = 0.0f;
    float diffuse_mean = 0.0f;
    float source_second_moment = 0.0f;
    float source_variance = 0.0f;
    std::uint32_t sample_count = 0;
    std::uint32_t zero = 0;
};
static_assert(sizeof(DeviceTurbidFieldBin) == 32);

}  // namespace vora
