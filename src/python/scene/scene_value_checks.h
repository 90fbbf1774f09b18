#pragma once

// Refusals of scene values that can only be a unit slip, shared by the scene
// classes of every backend: a temperature in degrees Celsius, a reflectance,
// transmittance or emissivity in percent.

#include <array>
#include <vector>

#include "physics/scene_records.h"

namespace vora {

// Per-primitive temperatures: 0 (no emission) or at least 150 K.
void check_primitive_temperatures(const std::vector<float>& temperatures);

// Per-primitive emissivities: fractions within [0, 1].
void check_primitive_emissivities(const std::vector<float>& emissivities);

// A material's scalar parameters: the band-averaged reflectance [0] of a
// diffuse or thin-leaf material and transmittance [1] of a thin leaf within
// [0, 1].
void check_material_scalars(MaterialType type, const std::array<float, 8>& scalar_params);

}  // namespace vora
