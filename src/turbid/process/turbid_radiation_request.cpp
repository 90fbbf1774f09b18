/*
 * Checks a radiation request against its domain descriptor. The order is: contract and workflow
 * revisions, the descriptor, lengths of the band and owner arrays, ray budgets, sun direction,
 * per-band spectra, owner identities, and finally every optics triple. Length checks come before
 * any element read, so the later loops can index freely.
 */
#include "turbid/process/turbid_radiation_request.h"

#include <cmath>
#include <stdexcept>

#include "process/request_checks.h"
#include "turbid/domain/turbid_contract.h"

namespace vora {
namespace {

bool finite(float value) {
    return std::isfinite(value);
}

}  // namespace

void OwnedTurbidRadiationRequest::validate(const TurbidDomainDescriptor& descriptor) const {
    if (contract_revision != 1) {
        throw std::invalid_argument("unsupported Turbid process contract revision");
    }
    // A workflow revision of 0 is refused.
    check_non_zero(workflow_revision, "workflow revision");
    backend::validate_turbid_domain_descriptor(descriptor);
    if (bands == 0) {
        throw std::invalid_argument("Turbid radiation bands cannot be empty");
    }
    check_native_index(bands, "Turbid radiation band");
    check_turbid_buffer_length(wavelengths.data(), wavelengths.size(), bands, "wavelengths");
    check_turbid_buffer_length(band_widths.data(), band_widths.size(), bands, "band_widths");
    check_turbid_buffer_length(direct_irradiance.data(), direct_irradiance.size(), bands, "direct_irradiance");
    check_turbid_buffer_length(sky_radiance.data(), sky_radiance.size(), bands, "sky_radiance");
    // Owners are index-aligned with the descriptor's components, so owner i describes component i
    // in the identity loop below.
    if (owners.size() != descriptor.components.count) {
        throw std::invalid_argument("Turbid radiation owners must match domain components");
    }
    check_turbid_buffer_length(owners.data(), owners.size(), descriptor.components.count, "radiation owners");
    // Example: 3 owners and 5 bands need 15 values in each optics array.
    const std::uint64_t optics = checked_product({owners.size(), bands}, "Turbid radiation optics");
    check_native_index(optics, "Turbid radiation optics");
    check_turbid_buffer_length(reflectance.data(), reflectance.size(), optics, "reflectance");
    check_turbid_buffer_length(back_reflectance.data(), back_reflectance.size(), optics, "back_reflectance");
    check_turbid_buffer_length(transmittance.data(), transmittance.size(), optics, "transmittance");
    if (rays_per_sample == 0 || max_depth == 0) {
        throw std::invalid_argument("Turbid radiation ray and depth budgets must be positive");
    }
    // Summed in double from the float components. Example: (0.6, 0, 0.8) gives 1.0 and passes,
    // while (0.6, 0, 0.79) gives 0.9841 and fails the 1e-4 bound.
    double length = 0.0;
    for (const float c : sun_direction) {
        if (!finite(c)) {
            throw_invalid("sun direction", " contains a non-finite value");
        }
        length += static_cast<double>(c) * c;
    }
    if (!(length > 0.0) || std::fabs(length - 1.0) > 1e-4) {
        throw std::invalid_argument("Turbid radiation sun direction must be normalized");
    }
    for (std::uint32_t b = 0; b < bands; ++b) {
        // Wavelengths must rise strictly. At b == 0 the short-circuit avoids reading
        // wavelengths[-1].
        const bool increasing = b == 0 || wavelengths[b] > wavelengths[b - 1];
        // Band widths must be positive, and direct irradiance and sky radiance may be zero but not
        // negative.
        if (!finite(wavelengths[b]) || !increasing || !finite(band_widths[b]) || !(band_widths[b] > 0.0f) ||
            !finite(direct_irradiance[b]) || direct_irradiance[b] < 0.0f || !finite(sky_radiance[b]) ||
            sky_radiance[b] < 0.0f) {
            throw std::invalid_argument("invalid Turbid radiation spectral input");
        }
    }
    check_wavelengths_nm(wavelengths.data(), bands, "Turbid radiation band input is outside its domain");
    for (std::size_t i = 0; i < owners.size(); ++i) {
        const TurbidRadiationOwner& o = owners[i];
        const TurbidComponent& c = descriptor.components.data[i];
        // Each owner must carry its component's three ids and non-negative transport ids.
        if (o.instance_id != c.instance_id || o.component_id != c.component_id || o.medium_id != c.medium_id ||
            o.transport_medium_id < 0 || o.transport_instance_id < 0) {
            throw std::invalid_argument("Turbid radiation owner identity mismatch");
        }
    }
    for (std::uint64_t k = 0; k < optics; ++k) {
        const float r = reflectance[k];
        const float b = back_reflectance[k];
        const float t = transmittance[k];
        // Front and back reflectance each share the budget with transmittance. The 1e-6 slack
        // admits float rounding, so r = 0.5 with t = 0.5000005 passes.
        if (!finite(r) || !finite(b) || !finite(t) || r < 0.0f || b < 0.0f || t < 0.0f || r + t > 1.000001f ||
            b + t > 1.000001f) {
            throw std::invalid_argument("invalid Turbid radiation owner optics");
        }
    }
}

}  // namespace vora
