/*
 * Converts the Python request dicts of the three turbid processes (radiation field, static
 * physiology and energy balance) into owned request objects. Each parser reads the request-level
 * scalars, then walks the owners sequence in order, appending one owner record per entry plus any
 * per-owner values. bind() is called last, once every array is filled. Float arrays share one
 * shape test (one dimension, a nonzero size and, when asked, an exact count), and each failure
 * raises a ValueError naming the key.
 */
#include "python/turbid/turbid_request_parsing.h"

#include <algorithm>
#include <optional>
#include <string>

#include <pybind11/numpy.h>

#include "python/module/request_values.h"
#include "python/module/sequence_items.h"
#include "python/turbid/turbid_state_token_dict.h"

namespace py = pybind11;

namespace vora {
namespace {

py::object item(const py::dict& dict, const char* key) { return request_item(dict, key); }

template <typename T>
T read(const py::dict& dict, const char* key) {
    return request_value<T>(dict, key);
}

// Any nonzero integer reads as 1, so 2 and -1 both count as set.
std::uint8_t read_flag(const py::dict& dict, const char* key) { return read<std::int32_t>(dict, key) != 0 ? 1 : 0; }

py::tuple owner_items(const py::dict& request) { return sequence_items(item(request, "owners"), "owners"); }

py::dict owner_dict(const py::handle& entry) { return mapping_dict(entry, "owners", "Turbid request owner"); }

// Concatenates, so owner spectra are stored one owner after another, with one value per band each.
void append(std::vector<float>& to, const std::vector<float>& values) { to.insert(to.end(), values.begin(), values.end()); }

}  // namespace

namespace {

// An expected count of 0 accepts any nonzero length, but an empty array is refused even then. Only
// the shape is tested; values are converted later by convert_request_array.
std::optional<RequestArray<float>> turbid_float_shape_if(const py::handle& value, std::string_view name,
                                                         std::uint64_t expected) {
    return request_shape_if<float>(value, name, [expected](const RequestArray<float>& a) {
        return a.ndim() == 1 && a.size() != 0 && (expected == 0 || a.count() == expected);
    });
}

[[noreturn]] void refuse_turbid_float_array(std::string_view name) {
    throw py::value_error(std::string(name) + " must be a one-dimensional float array");
}

}  // namespace

// Whether the shape check or the conversion fails, the same one-dimensional float array message
// names the key.
std::vector<float> turbid_float_vector(const py::handle& value, std::string_view name, std::uint64_t expected) {
    auto array = turbid_float_shape_if(value, name, expected);
    if (!array || !convert_request_array(*array)) {
        refuse_turbid_float_array(name);
    }
    return array->vector();
}

namespace {

// The spectra that must each hold one value per wavelength band.
constexpr const char* per_band_keys[] = {"band_widths", "direct_irradiance", "sky_radiance"};

// One value per wavelength. When the per-band arrays all hold another, equal
// count, the wavelengths are the odd ones out and are named.
std::vector<float> per_band_vector(const py::dict& request, const char* key, std::uint64_t bands) {
    auto array = turbid_float_shape_if(item(request, key), key, bands);
    if (array && convert_request_array(*array)) {
        return array->vector();
    }
    // Reached only when key's own array fails. Each spectrum is rechecked with no count required;
    // any invalid one, or a count mismatch between them, refuses key itself.
    std::optional<std::uint64_t> common;
    for (const char* other : per_band_keys) {
        const auto given = turbid_float_shape_if(item(request, other), other, 0);
        if (!given || (common && *common != given->count())) {
            refuse_turbid_float_array(key);
        }
        common = given->count();
    }
    // A shared count equal to bands means key's shape matched, so it failed only at conversion and
    // is refused by name. For example, with 4 wavelengths and all three spectra holding 5, the
    // wavelengths are blamed instead.
    if (*common == bands) {
        refuse_turbid_float_array(key);
    }
    throw py::value_error("wavelengths must hold one value per band: it holds " + std::to_string(bands) +
                          ", band_widths, direct_irradiance and sky_radiance hold " + std::to_string(*common));
}

}  // namespace

namespace backend {

OwnedTurbidRadiationRequest parse_turbid_radiation_request(const py::dict& request) {
    OwnedTurbidRadiationRequest r;
    auto& a = r.arrays;
    r.contract_revision = read<std::uint32_t>(request, "contract_revision");
    r.workflow_revision = read<std::uint64_t>(request, "workflow_revision");
    // The band count is the length of wavelengths, whose values are converted
    // once the spectra of one value per band are checked against it.
    auto wavelengths = turbid_float_shape_if(item(request, "wavelengths"), "wavelengths", 0);
    if (!wavelengths) {
        refuse_turbid_float_array("wavelengths");
    }
    // For example, 5 wavelengths make every spectrum and every owner reflectance require exactly 5
    // values.
    const std::uint64_t bands = wavelengths->count();
    a.band_widths = per_band_vector(request, "band_widths", bands);
    a.direct_irradiance = per_band_vector(request, "direct_irradiance", bands);
    a.sky_radiance = per_band_vector(request, "sky_radiance", bands);
    // Must hold exactly three floats, or the request is refused.
    const std::vector<float> sun = turbid_float_vector(item(request, "sun_direction"), "sun_direction", 3);
    r.sun_direction = float3{sun[0], sun[1], sun[2]};
    // The direction points towards the sun: one at or below the horizon sends
    // no direct light, as in the forward and flux renders.
    if (!(r.sun_direction.z > 0.0f)) {
        std::fill(a.direct_irradiance.begin(), a.direct_irradiance.end(), 0.0f);
    }
    r.rays_per_sample = read<std::uint32_t>(request, "rays_per_sample");
    r.max_depth = read<std::uint32_t>(request, "max_depth");
    r.seed = read<std::uint64_t>(request, "seed");
    const py::tuple owners = owner_items(request);
    a.owners.reserve(owners.size());
    for (const py::handle entry : owners) {
        const py::dict o = owner_dict(entry);
        TurbidRadiationOwner owner;
        owner.instance_id = read<std::uint64_t>(o, "instance_id");
        owner.component_id = read<std::uint64_t>(o, "component_id");
        owner.medium_id = read<std::uint64_t>(o, "medium_id");
        // The transport ids are read as signed 32-bit values, unlike the unsigned instance,
        // component and medium ids.
        owner.transport_medium_id = read<std::int32_t>(o, "transport_medium_id");
        owner.transport_instance_id = read<std::int32_t>(o, "transport_instance_id");
        a.owners.push_back(owner);
        // With 2 owners and 5 bands, each of the three arrays ends with 10 values, owner 0's band
        // values first.
        append(a.reflectance, turbid_float_vector(item(o, "reflectance"), "owner reflectance", bands));
        append(a.back_reflectance, turbid_float_vector(item(o, "back_reflectance"), "owner back_reflectance", bands));
        append(a.transmittance, turbid_float_vector(item(o, "transmittance"), "owner transmittance", bands));
    }
    // Converted only now, after the spectra and every owner have passed their checks.
    if (!convert_request_array(*wavelengths)) {
        refuse_turbid_float_array("wavelengths");
    }
    a.wavelengths = wavelengths->vector();
    r.bind();
    return r;
}

// Each owner adds one parameter record plus one co2 and one relative_humidity value. The three
// arrays therefore stay equal in length and in owner order.
OwnedTurbidStaticPhysiologyRequest parse_turbid_static_physiology_request(const py::dict& request) {
    OwnedTurbidStaticPhysiologyRequest r;
    r.contract_revision = read<std::uint32_t>(request, "contract_revision");
    r.workflow_revision = read<std::uint64_t>(request, "workflow_revision");
    // radiation_token must be a dict, which is turned back into the state token of the radiation
    // run it names.
    r.radiation_token = turbid_state_token_from_dict(request_dict(item(request, "radiation_token"), "radiation_token"));
    r.max_iterations = read<std::uint32_t>(request, "max_iterations");
    r.tolerance = read<float>(request, "tolerance");
    const py::tuple owners = owner_items(request);
    r.arrays.owners.reserve(owners.size());
    for (const py::handle entry : owners) {
        const py::dict o = owner_dict(entry);
        turbid::TurbidStaticPhysiologyOwnerParameters p;
        p.vcmax25 = read<float>(o, "vcmax25");
        p.jmax25 = read<float>(o, "jmax25");
        p.rd25 = read<float>(o, "rd25");
        p.ball_berry_slope = read<float>(o, "ball_berry_slope");
        p.ball_berry_intercept = read<float>(o, "ball_berry_intercept");
        p.quantum_yield = read<float>(o, "quantum_yield");
        p.active = read_flag(o, "active");
        p.fluorescent = read_flag(o, "fluorescent");
        p.temperature_sunlit = read<float>(o, "temperature_sunlit");
        p.temperature_shaded = read<float>(o, "temperature_shaded");
        r.arrays.owners.push_back(p);
        r.arrays.co2.push_back(read<float>(o, "co2"));
        r.arrays.relative_humidity.push_back(read<float>(o, "relative_humidity"));
    }
    r.bind();
    return r;
}

// Unlike the physiology parser, the air, vapor, pressure, wind and sky inputs are single
// request-level scalars, and owners carry only per-leaf parameters.
OwnedTurbidEnergyBalanceRequest parse_turbid_energy_balance_request(const py::dict& request) {
    OwnedTurbidEnergyBalanceRequest r;
    r.contract_revision = read<std::uint32_t>(request, "contract_revision");
    r.workflow_revision = read<std::uint64_t>(request, "workflow_revision");
    r.source_token = turbid_state_token_from_dict(request_dict(item(request, "source_token"), "source_token"));
    r.air_temperature = read<float>(request, "air_temperature");
    r.vapor_pressure = read<float>(request, "vapor_pressure");
    r.pressure = read<float>(request, "pressure");
    r.wind = read<float>(request, "wind");
    r.sky_lw_radiance = read<float>(request, "sky_lw_radiance");
    r.rays_per_sample = read<std::uint32_t>(request, "rays_per_sample");
    r.max_depth = read<std::uint32_t>(request, "max_depth");
    r.max_iterations = read<std::uint32_t>(request, "max_iterations");
    r.convergence_tolerance = read<float>(request, "convergence_tolerance");
    r.damping = read<float>(request, "damping");
    r.newton_max_iterations = read<std::int32_t>(request, "newton_max_iterations");
    r.newton_tolerance = read<float>(request, "newton_tolerance");
    const py::tuple owners = owner_items(request);
    r.arrays.owners.reserve(owners.size());
    for (const py::handle entry : owners) {
        const py::dict o = owner_dict(entry);
        turbid::TurbidEnergyBalanceOwnerParameters p;
        p.transport_medium_id = read<std::int32_t>(o, "transport_medium_id");
        p.transport_instance_id = read<std::int32_t>(o, "transport_instance_id");
        // As with the physiology owners, any nonzero active value is stored as 1.
        p.active = read_flag(o, "active");
        p.emissivity = read<float>(o, "emissivity");
        p.sidedness = read<float>(o, "sidedness");
        p.leaf_width = read<float>(o, "leaf_width");
        p.stomata_sides = read<float>(o, "stomata_sides");
        p.sensible_derivative = read<float>(o, "sensible_derivative");
        p.latent_coefficient = read<float>(o, "latent_coefficient");
        p.ground_heat = read<float>(o, "ground_heat");
        r.arrays.owners.push_back(p);
    }
    r.bind();
    return r;
}

}  // namespace backend
}  // namespace vora
