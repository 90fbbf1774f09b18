#pragma once

// How many turbid volumes hold one point at most: a path is inside at most
// max_active_turbid_media of them at once.

#include <cstdint>
#include <string>
#include <vector>

#include "physics/vector_math.h"

namespace vora {

// A volume's placed bounds and the instance it belongs to (a tile copy names
// the instance it copies).
struct OverlapBox {
    float3 lo{};
    float3 hi{};
    std::int32_t instance = 0;
};

// The instances of the most boxes whose insides share a point (each box
// shrunk by the rounding of its coordinates, so boxes that touch share none),
// one entry per box; empty when no box has an inside.
std::vector<std::int32_t> deepest_overlap(const std::vector<OverlapBox>& boxes);

// The refusal of a scene where more volumes than a path can be inside hold
// one point: names the limit and the instances (deepest_overlap); empty when
// they are few enough.
std::string turbid_overlap_refusal(const std::vector<std::int32_t>& deepest, bool tiled);

}  // namespace vora
