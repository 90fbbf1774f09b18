#pragma once

// Result of a flux simulation, shared by every backend: horizontal maps of
// the energy arriving at surfaces and leaving cells, [ny][nx][bands], and
// the absorption tallies of scenes with optical turbid media. An absent
// tally is an empty vector.

#include <cstdint>
#include <vector>

#include "core/native_execution_identity.h"

namespace vora {

struct FluxResult {
    std::vector<float> downwelling;
    std::vector<float> upwelling;
    std::vector<float> downwelling_direct;   // part carried by sun photons
    std::vector<float> downwelling_diffuse;  // part carried by sky photons
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t n_bands = 0;
    NativeExecutionIdentity identity;
    std::vector<float> grid;  // absorbed energy per cell
    std::vector<float> leaf;  // per triangle, then per medium, rows of bands
    std::vector<float> terrain;
    std::vector<float> escaped;
    std::vector<float> incident;
    std::vector<float> grid_direct;
    std::vector<float> grid_diffuse;
};

}  // namespace vora
