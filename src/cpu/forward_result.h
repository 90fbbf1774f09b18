#pragma once

// Result of a forward (photon) or BRF simulation, shared by every backend.
// Values are energies (sums of photon weight times scale); an absent tally is
// an empty vector.

#include <cstdint>
#include <vector>

#include "core/native_execution_identity.h"

namespace vora {

struct ForwardResult {
    std::vector<float> grid;  // [layers][ny][nx][bands] absorbed energy
    std::vector<float> leaf;  // per triangle, then per medium, rows of bands
    std::vector<float> brf;   // [directions][bands] peel-off sums
    std::vector<float> albedo;
    std::vector<float> terrain;
    std::vector<float> escaped;
    std::vector<float> incident;
    std::vector<float> grid_direct;   // part of grid from sun photons
    std::vector<float> grid_diffuse;  // part of grid from sky photons
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t n_layers = 0;
    std::int32_t n_bands = 0;
    NativeExecutionIdentity identity;
};

}  // namespace vora
