#pragma once

// The CPU scene operations of the radiative-temperature coupling loop: the
// scene's primitive temperatures and its energy-balance renders.

#include <vector>

#include "core/energy_balance_result.h"
#include "process/energy_balance_process_request.h"
#include "process/radiative_temperature_coupling.h"

namespace vora::embree {
class EmbreeSceneManager;
}

namespace vora::physiology {

// The whole energy-balance process: absorbed shortwave (given or rendered),
// the coupling loop over the element energy balance and the packaging.
backend::EnergyBalanceProcessResult couple_energy_balance_radiative_temperature(
    const backend::EnergyBalanceProcessRequestView& view, embree::EmbreeSceneManager& scene);

struct EmbreeCouplingScene {
    embree::EmbreeSceneManager& scene;

    void publish_temperatures(const std::vector<float>& temperatures);
    // Incident longwave of both faces at the published temperatures.
    EnergyBalanceResult incident_longwave(const CouplingControls& c);
    // Incident shortwave of both faces from the request's sun and sky.
    EnergyBalanceResult incident_shortwave(const backend::EnergyBalanceProcessRequestView& view);
};

}  // namespace vora::physiology
