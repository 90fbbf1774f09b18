#pragma once

// The resident result of a converged joint thermo-physiology solve, kept by a
// scene manager. Empty until the first converged call publishes one.

#include <cstdint>
#include <vector>

namespace vora::backend {

struct JointThermoPhysiologyState {
    std::uint64_t state_id = 0;
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> sunlit_fraction;
    std::vector<float> primitive_temperatures;
    std::vector<float> primitive_emissivities;
    std::vector<float> instance_temperatures;
    std::vector<float> instance_emissivities;
};

}  // namespace vora::backend
