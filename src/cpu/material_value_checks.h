#pragma once

// The checks every backend makes before a render reads its materials: values
// that can only be in a wrong unit (percent for a fraction, degrees Celsius
// for kelvin).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "physics/scene_records.h"

namespace vora::embree {

// Refuses (std::invalid_argument) a used material whose spectral reflectance or
// transmittance (types 0 and 13; emissivity in thermal mode) lies outside
// [0, 1], whose RPV rho0 is negative, or, in an optical render, a thin leaf
// whose reflectance of a side plus its transmittance exceeds 1 in a band. The
// other RPV parameters are no fractions; ids outside the material table and
// parameters outside the array are left to the range checks; a NaN passes.
void check_material_fractions(const std::vector<MaterialData>& materials, const std::vector<std::int32_t>& used,
                              const float* spectral, std::size_t size, std::int64_t bands, bool optical);

// Refuses (std::invalid_argument) the temperatures a thermal render reads from
// the scalars of the surfaces' and the turbid leaves' materials (the sunlit
// and shaded ones [3], [4] when both are above 0, else the uniform one [2])
// unless each is 0 (none) or at least 150 K. A backend leaves out the
// surfaces when every primitive has its own temperature, and the leaves when
// the instances carry a thermal state.
void check_material_temperatures(const std::vector<MaterialData>& materials,
                                 const std::vector<std::int32_t>& surfaces, const std::vector<std::int32_t>& leaves);

}  // namespace vora::embree
