#pragma once

// The per-sample values of a turbid state.

#include <cstdint>
#include <vector>

#include "turbid/state/turbid_state_token.h"

namespace vora {

// Values supplied for a state of one domain: n per sample.
struct TurbidStateSoA {
    std::vector<float> p_sun;
    backend::TurbidStateBranch sunlit;
    backend::TurbidStateBranch shaded;
    backend::TurbidRadiationSpectrum spectrum;
    std::uint8_t stage = static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::generic);
    std::uint64_t workflow_revision = 1;
};

}  // namespace vora
