#pragma once

// Per-owner means of a turbid radiation state.

#include <cstdint>
#include <vector>

namespace vora {

struct TurbidRadiationGroupResult {
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    double leaf_area = 0.0;
    std::uint64_t support = 0;
    double p_sun = 0.0;
    std::vector<double> absorbed_sw_direct;
    std::vector<double> absorbed_sw_diffuse;
};

}  // namespace vora
