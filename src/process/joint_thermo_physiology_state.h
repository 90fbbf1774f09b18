#pragma once

// The result of a joint thermo-physiology solve; a scene manager keeps the
// last converged one.

#include <cstdint>
#include <vector>

#include "process/coupling_history.h"

namespace vora::backend {

struct JointThermoPhysiologyState {
    std::uint64_t state_id = 0;
    physiology::CouplingHistory history;
    // Per element, in request order; totals mix the branches by the sunlit fraction.
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> sunlit_fraction;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    std::vector<float> gs_sunlit;
    std::vector<float> gs_shaded;
    std::vector<float> net_radiation_sunlit;
    std::vector<float> net_radiation_shaded;
    std::vector<float> sensible_heat_sunlit;
    std::vector<float> sensible_heat_shaded;
    std::vector<float> latent_heat_sunlit;
    std::vector<float> latent_heat_shaded;
    std::vector<float> absorbed_longwave;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> ground_heat;
    // What a converged solve publishes into the scene.
    std::vector<float> primitive_temperatures;
    std::vector<float> primitive_emissivities;
    std::vector<float> instance_temperatures;
    std::vector<float> instance_emissivities;
};

// What a GPU scene manager counts of its committed joint results.
struct JointResidencyCounters {
    std::uint64_t joint_generation = 0;
    std::uint64_t mesh_generation = 0;
    std::uint64_t turbid_generation = 0;
    std::uint64_t iteration_dispatches = 0;
    std::uint64_t scalar_downloads = 0;
    std::uint64_t element_downloads = 0;
};

// Process-wide identifiers of joint states, shared by every backend; throws
// std::overflow_error once the space is spent.
std::uint64_t next_joint_state_id();

}  // namespace vora::backend
