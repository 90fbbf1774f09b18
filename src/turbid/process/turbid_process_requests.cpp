#include "turbid/process/turbid_process_requests.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "turbid/domain/turbid_contract.h"

namespace vora::backend {
namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

void check_contract(std::uint32_t contract_revision, std::uint64_t workflow_revision,
                    const TurbidDomainDescriptor& descriptor) {
    if (contract_revision != 1) {
        fail("unsupported Turbid process contract revision");
    }
    check_non_zero(workflow_revision, "workflow revision");
    validate_turbid_domain_descriptor(descriptor);
}

template <typename T>
void check_span(const RequestSpan<T>& span, std::uint64_t expected, const char* name) {
    check_turbid_buffer_length(span.data, span.count, expected, name);
}

bool finite_non_negative(float v) { return is_finite_float(v) && v >= 0.0f; }

}  // namespace

OwnedTurbidRadiationRequest::OwnedTurbidRadiationRequest(const OwnedTurbidRadiationRequest& other) {
    *this = other;
}

OwnedTurbidRadiationRequest& OwnedTurbidRadiationRequest::operator=(const OwnedTurbidRadiationRequest& other) {
    if (this != &other) {
        contract_revision = other.contract_revision;
        workflow_revision = other.workflow_revision;
        sun_direction = other.sun_direction;
        rays_per_sample = other.rays_per_sample;
        max_depth = other.max_depth;
        seed = other.seed;
        arrays = other.arrays;
        bind();
    }
    return *this;
}

void OwnedTurbidRadiationRequest::bind() {
    wavelengths = span_of_vector(arrays.wavelengths);
    band_widths = span_of_vector(arrays.band_widths);
    band_count = arrays.wavelengths.size();
    direct_irradiance = span_of_vector(arrays.direct_irradiance);
    sky_radiance = span_of_vector(arrays.sky_radiance);
    owners = span_of_vector(arrays.owners);
    reflectance = span_of_vector(arrays.reflectance);
    back_reflectance = span_of_vector(arrays.back_reflectance);
    transmittance = span_of_vector(arrays.transmittance);
    optics_count = arrays.reflectance.size();
}

void OwnedTurbidRadiationRequest::validate(const TurbidDomainDescriptor& descriptor) const {
    check_contract(contract_revision, workflow_revision, descriptor);
    if (band_count == 0) {
        fail("Turbid radiation bands cannot be empty");
    }
    check_native_index(band_count, "Turbid radiation band");
    check_span(wavelengths, band_count, "wavelengths");
    check_span(band_widths, band_count, "band_widths");
    check_span(direct_irradiance, band_count, "direct_irradiance");
    check_span(sky_radiance, band_count, "sky_radiance");
    const std::uint64_t n_owners = descriptor.components.count;
    if (owners.count != n_owners) {
        fail("Turbid radiation owners must match domain components");
    }
    check_span(owners, n_owners, "radiation owners");
    const std::uint64_t optics = checked_product({n_owners, band_count}, "Turbid radiation optics");
    check_native_index(optics, "Turbid radiation optics");
    check_span(reflectance, optics, "reflectance");
    check_span(back_reflectance, optics, "back_reflectance");
    check_span(transmittance, optics, "transmittance");
    if (rays_per_sample == 0 || max_depth == 0) {
        fail("Turbid radiation ray and depth budgets must be positive");
    }
    check_finite_value(sun_direction.x, "sun direction");
    check_finite_value(sun_direction.y, "sun direction");
    check_finite_value(sun_direction.z, "sun direction");
    const float s = sun_direction.x * sun_direction.x + sun_direction.y * sun_direction.y +
                    sun_direction.z * sun_direction.z;
    if (!(s > 0.0f) || std::fabs(s - 1.0f) > 1e-4f) {
        fail("Turbid radiation sun direction must be normalized");
    }
    float previous = -std::numeric_limits<float>::infinity();
    for (std::uint64_t b = 0; b < band_count; ++b) {
        const float w = wavelengths.data[b];
        if (!is_finite_float(w) || !(w > previous) || !is_finite_float(band_widths.data[b]) ||
            !(band_widths.data[b] > 0.0f) || !finite_non_negative(direct_irradiance.data[b]) ||
            !finite_non_negative(sky_radiance.data[b])) {
            fail("invalid Turbid radiation spectral input");
        }
        previous = w;
    }
    check_wavelengths_nm(wavelengths.data, band_count, "Turbid radiation band input is outside its domain");
    for (std::uint64_t i = 0; i < n_owners; ++i) {
        const TurbidRadiationOwner& o = owners.data[i];
        const TurbidComponent& c = descriptor.components.data[i];
        if (o.instance_id != c.instance_id || o.component_id != c.component_id || o.medium_id != c.medium_id ||
            o.transport_medium_id < 0 || o.transport_instance_id < 0) {
            fail("Turbid radiation owner identity mismatch");
        }
        for (std::uint64_t b = 0; b < band_count; ++b) {
            const std::uint64_t k = i * band_count + b;
            const float r = reflectance.data[k];
            const float rb = back_reflectance.data[k];
            const float t = transmittance.data[k];
            if (!finite_non_negative(r) || !finite_non_negative(rb) || !finite_non_negative(t) ||
                !(r + t <= 1.000001f) || !(rb + t <= 1.000001f)) {
                fail("invalid Turbid radiation owner optics");
            }
        }
    }
}

bool surfaces_read_other_bands(std::uint64_t bands, std::int64_t scene_bands, const std::vector<MaterialData>& materials,
                               const std::vector<std::int32_t>& material_medium_ids, std::size_t spectral_values) {
    if (spectral_values == 0 || (scene_bands > 0 && bands == static_cast<std::uint64_t>(scene_bands))) {
        return false;
    }
    for (std::size_t m = 0; m < materials.size(); ++m) {
        const MaterialType type = materials[m].type;
        const bool surface = m >= material_medium_ids.size() || material_medium_ids[m] < 0;
        if (surface && materials[m].param_offset >= 0 &&
            (type == MaterialType::Diffuse || type == MaterialType::RPV || type == MaterialType::DiffuseTransmitting)) {
            return true;
        }
    }
    return false;
}

void check_turbid_radiation_scene_bands(const OwnedTurbidRadiationRequest& request, std::int64_t scene_bands,
                                        const std::vector<MaterialData>& materials,
                                        const std::vector<std::int32_t>& material_medium_ids,
                                        std::size_t spectral_values) {
    if (surfaces_read_other_bands(request.band_count, scene_bands, materials, material_medium_ids, spectral_values)) {
        fail("Turbid radiation band count must match the scene's spectral band count");
    }
}

OwnedTurbidStaticPhysiologyRequest::OwnedTurbidStaticPhysiologyRequest(
    const OwnedTurbidStaticPhysiologyRequest& other) {
    *this = other;
}

OwnedTurbidStaticPhysiologyRequest& OwnedTurbidStaticPhysiologyRequest::operator=(
    const OwnedTurbidStaticPhysiologyRequest& other) {
    if (this != &other) {
        contract_revision = other.contract_revision;
        workflow_revision = other.workflow_revision;
        radiation_token = other.radiation_token;
        max_iterations = other.max_iterations;
        tolerance = other.tolerance;
        arrays = other.arrays;
        bind();
    }
    return *this;
}

void OwnedTurbidStaticPhysiologyRequest::bind() {
    owners = span_of_vector(arrays.owners);
    co2 = span_of_vector(arrays.co2);
    relative_humidity = span_of_vector(arrays.relative_humidity);
    scalar_count = arrays.co2.size();
}

void OwnedTurbidStaticPhysiologyRequest::validate(const TurbidDomainDescriptor& descriptor) const {
    check_contract(contract_revision, workflow_revision, descriptor);
    radiation_token.validate();
    if (radiation_token.stage != static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::radiation)) {
        fail("StaticPhysiology requires a radiation-stage token");
    }
    const std::uint64_t n = descriptor.components.count;
    if (owners.count != n) {
        fail("StaticPhysiology owners must match domain components");
    }
    check_span(owners, n, "physiology owners");
    check_turbid_buffer_length(co2.data, scalar_count, n, "physiology co2");
    check_turbid_buffer_length(relative_humidity.data, relative_humidity.count, n, "physiology relative humidity");
    if (max_iterations == 0) {
        fail("StaticPhysiology max_iterations must be positive");
    }
    if (!is_finite_float(tolerance) || !(tolerance > 0.0f)) {
        fail("StaticPhysiology tolerance must be finite and positive");
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto& o = owners.data[i];
        const bool ok = finite_non_negative(o.vcmax25) && finite_non_negative(o.jmax25) &&
                        finite_non_negative(o.rd25) && finite_non_negative(o.ball_berry_slope) &&
                        finite_non_negative(o.ball_berry_intercept) && finite_non_negative(o.quantum_yield) &&
                        o.quantum_yield <= 1.0f && o.active <= 1 && o.fluorescent <= 1 &&
                        is_finite_float(o.temperature_sunlit) && is_finite_float(o.temperature_shaded);
        if (!ok) {
            fail("invalid StaticPhysiology owner parameters");
        }
        for (const auto& [key, value] : {std::pair{"temperature_sunlit", o.temperature_sunlit},
                                         std::pair{"temperature_shaded", o.temperature_shaded}}) {
            if (!is_kelvin_temperature(value)) {
                throw_not_kelvin("invalid StaticPhysiology owner parameters", std::string("owner ") + key, value,
                                 " (owner " + std::to_string(i) + ")");
            }
        }
        const float ca = co2.data[i];
        const float h = relative_humidity.data[i];
        if (is_finite_float(ca) && !(ca >= lowest_co2)) {
            throw_outside_range("invalid StaticPhysiology scalar input", "co2", co2_range, ca,
                                " (component " + std::to_string(i) + ")");
        }
        if (!is_finite_float(ca) || !finite_non_negative(h) || h > 1.0f) {
            fail("invalid StaticPhysiology scalar input");
        }
    }
}

OwnedTurbidEnergyBalanceRequest::OwnedTurbidEnergyBalanceRequest(const OwnedTurbidEnergyBalanceRequest& other) {
    *this = other;
}

OwnedTurbidEnergyBalanceRequest& OwnedTurbidEnergyBalanceRequest::operator=(
    const OwnedTurbidEnergyBalanceRequest& other) {
    if (this != &other) {
        contract_revision = other.contract_revision;
        workflow_revision = other.workflow_revision;
        source_token = other.source_token;
        air_temperature = other.air_temperature;
        vapor_pressure = other.vapor_pressure;
        pressure = other.pressure;
        wind = other.wind;
        sky_lw_radiance = other.sky_lw_radiance;
        rays_per_sample = other.rays_per_sample;
        max_depth = other.max_depth;
        max_iterations = other.max_iterations;
        convergence_tolerance = other.convergence_tolerance;
        damping = other.damping;
        newton_max_iterations = other.newton_max_iterations;
        newton_tolerance = other.newton_tolerance;
        arrays = other.arrays;
        bind();
    }
    return *this;
}

void OwnedTurbidEnergyBalanceRequest::bind() { owners = span_of_vector(arrays.owners); }

void OwnedTurbidEnergyBalanceRequest::validate(const TurbidDomainDescriptor& descriptor) const {
    check_contract(contract_revision, workflow_revision, descriptor);
    source_token.validate();
    if (source_token.stage != static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::radiation) &&
        source_token.stage != static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::static_physiology)) {
        fail("TurbidEnergyBalance requires a radiation- or static-physiology-stage token");
    }
    const std::uint64_t n = descriptor.components.count;
    if (owners.count != n) {
        fail("TurbidEnergyBalance owners must match domain components");
    }
    check_span(owners, n, "energy-balance owners");
    if (rays_per_sample == 0 || max_depth == 0 || max_iterations == 0) {
        fail("TurbidEnergyBalance ray/depth/iteration budgets must be positive");
    }
    if (!is_finite_float(convergence_tolerance) || !(convergence_tolerance > 0.0f) || !is_finite_float(damping) ||
        !(damping > 0.0f) || damping > 1.0f || newton_max_iterations < 1 || !is_finite_float(newton_tolerance) ||
        !(newton_tolerance > 0.0f)) {
        fail("invalid TurbidEnergyBalance convergence scalars");
    }
    if (!is_finite_float(air_temperature) || !is_finite_float(vapor_pressure) || !is_finite_float(pressure) ||
        !is_finite_float(wind) || !is_finite_float(sky_lw_radiance)) {
        fail("TurbidEnergyBalance microclimate must be finite");
    }
    if (!(air_temperature > 0.0f) || vapor_pressure < 0.0f || !(pressure > 0.0f) || sky_lw_radiance < 0.0f ||
        wind < 0.0f) {
        fail("TurbidEnergyBalance microclimate is outside its domain");
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto& o = owners.data[i];
        const bool ok = o.active <= 1 && is_finite_float(o.emissivity) && o.emissivity > 0.0f &&
                        o.emissivity <= 1.0f && is_finite_float(o.sidedness) && o.sidedness >= 1.0f &&
                        o.sidedness <= 2.0f && is_finite_float(o.leaf_width) && o.leaf_width > 0.0f &&
                        is_finite_float(o.stomata_sides) && o.stomata_sides > 0.0f &&
                        finite_non_negative(o.sensible_derivative) && finite_non_negative(o.latent_coefficient) &&
                        finite_non_negative(o.ground_heat);
        if (!ok) {
            fail("invalid TurbidEnergyBalance owner parameters");
        }
    }
}

}  // namespace vora::backend
