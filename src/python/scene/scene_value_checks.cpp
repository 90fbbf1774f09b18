/*
 * Refuses per-primitive temperatures, per-primitive emissivities and material scalars that fall
 * outside their ranges. Each refusal goes through throw_outside_range and names the calling
 * method, the argument and the offending value. For per-primitive tables the refusal also names
 * the first failing index.
 */
#include "python/scene/scene_value_checks.h"

#include <string>

#include "process/request_checks.h"

namespace vora {
// The scan stops at the first temperature that is neither unset nor in kelvin, so only that
// primitive's index is reported.
void check_primitive_temperatures(const std::vector<float>& temperatures) {
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        if (!is_kelvin_or_unset(temperatures[i])) {
            throw_outside_range("set_primitive_temperatures", "temperatures", kelvin_or_unset_range, temperatures[i],
                                " (primitive " + std::to_string(i) + ")");
        }
    }
}

void check_primitive_emissivities(const std::vector<float>& emissivities) {
    for (std::size_t i = 0; i < emissivities.size(); ++i) {
        if (!is_fraction(emissivities[i])) {
            throw_outside_range("set_primitive_emissivities", "emissivities", fraction_range, emissivities[i],
                                " (primitive " + std::to_string(i) + ")");
        }
    }
}

// Only Diffuse and DiffuseTransmitting materials are checked, so the scalars of any other type
// pass unchanged.
void check_material_scalars(MaterialType type, const std::array<float, 8>& scalar_params) {
    const char* const start = "add_material";
    const bool reflects = type == MaterialType::Diffuse || type == MaterialType::DiffuseTransmitting;
    if (reflects && !is_fraction(scalar_params[0])) {
        throw_outside_range(start, "scalar_params[0] (band-averaged reflectance)", fraction_range, scalar_params[0]);
    }
    if (type == MaterialType::DiffuseTransmitting && !is_fraction(scalar_params[1])) {
        throw_outside_range(start, "scalar_params[1] (band-averaged transmittance)", fraction_range,
                            scalar_params[1]);
    }
    // Each value can pass alone while their sum fails. For example, 0.6 and 0.5 are both
    // fractions, but their sum of 1.1 is refused here. This check runs last, so a single bad value
    // is reported before a bad sum.
    if (type == MaterialType::DiffuseTransmitting && !is_scattered_fraction(scalar_params[0], scalar_params[1])) {
        throw_outside_range(start, "scalar_params[0] + scalar_params[1] (band-averaged reflectance + transmittance)",
                            scattered_fraction_range, scalar_params[0] + scalar_params[1]);
    }
}

}  // namespace vora
