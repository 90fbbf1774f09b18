#include "python/scene/scene_value_checks.h"

#include <string>

#include "process/request_checks.h"

namespace vora {
namespace {

constexpr const char* kelvin_or_unset =
    "0 (no temperature) or at least 150 K (a temperature in kelvin, not degrees Celsius)";

// 0 keeps its meaning of no temperature; a NaN is left to the renderers.
bool is_kelvin_or_unset(float value) { return !(value < lowest_kelvin_temperature) || value == 0.0f; }

}  // namespace

void check_primitive_temperatures(const std::vector<float>& temperatures) {
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        if (!is_kelvin_or_unset(temperatures[i])) {
            throw_outside_range("set_primitive_temperatures", "temperatures", kelvin_or_unset, temperatures[i],
                                " (primitive " + std::to_string(i) + ")");
        }
    }
}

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
}

}  // namespace vora
