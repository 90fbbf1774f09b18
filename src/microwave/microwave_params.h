#pragma once

// One microwave simulation's settings and materials, as handed from the Python
// bindings to the microwave launches.

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vora::microwave {

enum class MwMaterialKind : std::int32_t { soil = 1, vegetation = 2, trunk = 3 };

// One microwave material. Soil: params[0..11] is the soil parameter vector;
// vegetation: params[0..7] its eight columns, carried uninterpreted; trunk:
// params[0..6] is the trunk parameter vector. Unset slots stay 0.
struct MwMaterialRecord {
    std::int32_t kind = 0;
    float params[16] = {};
    // n_cti x n_cts x n_dphi row-major 4x4 Mueller matrices (vegetation, trunk).
    std::vector<float> mueller_lut;
    // Per cti, the cumulative distribution over cts (n_cti x n_cts).
    std::vector<float> cdf_cts;
    // Per (cti, cts), the cumulative distribution over dphi (n_cti x n_cts x n_dphi).
    std::vector<float> cdf_dphi;
    std::int32_t n_cti = 0;
    std::int32_t n_cts = 0;
    std::int32_t n_dphi = 0;
    // One 4x4 Mueller matrix per incidence-cosine row (trunk only).
    std::vector<float> specular_mueller;
    std::int32_t n_cos = 0;
};

struct MicrowaveParams {
    float frequency = 0.0f;  // Hz
    std::int32_t n_channels = 0;
    std::int32_t spp = 0;
    std::int32_t max_depth = 0;
    float air_temperature = 0.0f;  // K
    float atm_tau = 0.0f;          // nadir optical depth; 0: no atmosphere
    bool include_atmosphere = false;
    // All soil rows, then all vegetation rows, then all trunk rows, each group
    // in table order; a material's index is its position here.
    std::vector<MwMaterialRecord> materials;
    // Per optical material: index into materials, or -1.
    std::vector<std::int32_t> material_map;
};

}  // namespace vora::microwave
