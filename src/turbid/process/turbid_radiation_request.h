#pragma once

// A turbid radiation run's request on one resident domain: its bands, sun,
// budgets and per-owner transport identities and leaf optics.

#include <array>
#include <cstdint>
#include <vector>

#include "turbid/domain/turbid_domain_request.h"

namespace vora {

struct TurbidRadiationOwner {
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    std::uint64_t medium_id = 0;
    std::int32_t transport_medium_id = 0;    // index into the scene's optical turbid media
    std::int32_t transport_instance_id = 0;
};

struct OwnedTurbidRadiationRequest {
    std::uint32_t contract_revision = 1;
    std::uint64_t workflow_revision = 0;
    std::uint32_t bands = 0;
    std::vector<float> wavelengths;
    std::vector<float> band_widths;
    std::vector<float> direct_irradiance;
    std::vector<float> sky_radiance;
    std::vector<TurbidRadiationOwner> owners;
    std::vector<float> reflectance;  // [owner x band]
    std::vector<float> back_reflectance;
    std::vector<float> transmittance;
    std::uint32_t rays_per_sample = 0;
    std::uint32_t max_depth = 0;
    std::array<float, 3> sun_direction{0.0f, 0.0f, 1.0f};

    // Throws std::invalid_argument at the first rule the request breaks for
    // the domain of descriptor.
    void validate(const TurbidDomainDescriptor& descriptor) const;
};

}  // namespace vora
