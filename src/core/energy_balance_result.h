#pragma once

#include <vector>

namespace vora {

// Incident radiation per primitive face. Single band: one value per primitive;
// multiband: band-major (band b of primitive p at b * n_primitives + p). `bot`
// is empty for one-sided runs, `sunlit_fraction` is filled by multiband runs.
struct EnergyBalanceResult {
    std::vector<float> top;
    std::vector<float> bot;
    std::vector<float> sunlit_fraction;
};

}  // namespace vora
