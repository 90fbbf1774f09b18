/*
 * Request records for the three turbid processes: radiation, static physiology and energy balance.
 * Each record keeps its input arrays in a nested Arrays member and exposes them through
 * RequestSpan fields, with scalar settings beside them. bind() points the spans at those arrays,
 * and validate() checks the record against a domain descriptor. The two owner parameter structs
 * are fixed-size layouts whose sizes are pinned by static_assert, so each array of owners is a
 * flat block of equal strides.
 */
#pragma once

// Requests of the three turbid processes. Each record owns its arrays and
// exposes them through spans; validators and executors read only the spans.

#include <cstdint>
#include <vector>

#include "physics/scene_records.h"
#include "process/request_checks.h"
#include "turbid/domain/turbid_domain_request.h"
#include "turbid/state/turbid_state_token.h"

namespace vora {

namespace turbid {

// Owner parameters of the static physiology; 36 bytes, as uploaded.
struct TurbidStaticPhysiologyOwnerParameters {
    float vcmax25 = 0.0f;
    float jmax25 = 0.0f;
    float rd25 = 0.0f;
    float ball_berry_slope = 0.0f;
    float ball_berry_intercept = 0.0f;
    float quantum_yield = 0.0f;
    std::uint8_t active = 0;
    std::uint8_t fluorescent = 0;
    std::uint8_t padding[2] = {0, 0};
    float temperature_sunlit = 0.0f;
    float temperature_shaded = 0.0f;
};
// 6 floats (24 bytes) + 2 flag bytes + 2 padding bytes + 2 floats (8 bytes) = 36. The padding
// keeps temperature_sunlit on a 4-byte boundary, and any field change that moves the size fails to
// compile here.
static_assert(sizeof(TurbidStaticPhysiologyOwnerParameters) == 36);

// Owner parameters of the energy balance; 40 bytes, as uploaded.
struct TurbidEnergyBalanceOwnerParameters {
    // Both transport ids default to -1. prepare_turbid_radiation_owners and
    // prepare_turbid_radiation_transport reject a negative transport medium id, so these must be
    // set before a run.
    std::int32_t transport_medium_id = -1;
    std::int32_t transport_instance_id = -1;
    std::uint8_t active = 0;
    std::uint8_t padding[3] = {0, 0, 0};
    float emissivity = 0.98f;
    float sidedness = 2.0f;
    float leaf_width = 0.05f;
    float stomata_sides = 2.0f;
    float sensible_derivative = 0.0f;
    float latent_coefficient = 0.0f;
    float ground_heat = 0.0f;
};
// 2 int32 (8) + 1 flag byte + 3 padding bytes (4) + 7 floats (28) = 40, and the assert keeps that
// stride fixed.
static_assert(sizeof(TurbidEnergyBalanceOwnerParameters) == 40);

}  // namespace turbid

namespace backend {

// One owner per domain component. The three 64-bit ids name the component, and the transport ids
// index the scene's transport media and instances. The -1 defaults are refused by the preparation
// functions in this document.
struct TurbidRadiationOwner {
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    std::uint64_t medium_id = 0;
    std::int32_t transport_medium_id = -1;
    std::int32_t transport_instance_id = -1;
};

// prepare_turbid_radiation_transport and assemble_turbid_radiation_state read band_count, owners
// and the three optics spans from this record. They read owner o's band b at o * band_count + b,
// and sky_radiance for band_count values.
struct OwnedTurbidRadiationRequest {
    std::uint32_t contract_revision = 1;
    std::uint64_t workflow_revision = 0;
    RequestSpan<float> wavelengths;
    RequestSpan<float> band_widths;
    std::uint64_t band_count = 0;
    float3 sun_direction{0.0f, 0.0f, 1.0f};
    RequestSpan<float> direct_irradiance;
    RequestSpan<float> sky_radiance;
    RequestSpan<TurbidRadiationOwner> owners;
    // Owner-major rows: with band_count 5, owner 2's band 3 is element 2 * 5 + 3 = 13.
    RequestSpan<float> reflectance;       // [owner x band]
    RequestSpan<float> back_reflectance;  // [owner x band]
    RequestSpan<float> transmittance;     // [owner x band]
    std::uint64_t optics_count = 0;
    std::uint32_t rays_per_sample = 0;
    std::uint32_t max_depth = 0;
    std::uint64_t seed = 0;

    // Storage the spans point at once bind() has run. A vector reallocation after bind() leaves
    // the spans pointing at freed storage.
    struct Arrays {
        std::vector<float> wavelengths, band_widths, direct_irradiance, sky_radiance;
        std::vector<TurbidRadiationOwner> owners;
        std::vector<float> reflectance, back_reflectance, transmittance;
    } arrays;

    OwnedTurbidRadiationRequest() = default;
    // Copying gives the arrays new storage, so spans copied as they are would still point into
    // other's arrays. That is why the copy operations are declared rather than defaulted.
    OwnedTurbidRadiationRequest(const OwnedTurbidRadiationRequest& other);
    OwnedTurbidRadiationRequest& operator=(const OwnedTurbidRadiationRequest& other);
    // A vector move hands over its buffer, so spans bound to the source stay valid in the moved-to
    // record, and the moves can be defaulted.
    OwnedTurbidRadiationRequest(OwnedTurbidRadiationRequest&&) noexcept = default;
    OwnedTurbidRadiationRequest& operator=(OwnedTurbidRadiationRequest&&) noexcept = default;

    // Points every span at the owned arrays.
    void bind();
    // prepare_turbid_radiation_owners calls this before it reads any span, so span lengths are
    // checked against the descriptor first.
    void validate(const TurbidDomainDescriptor& descriptor) const;
};

// The leaf transport reads a surface's spectral optics with its band count as
// the stride: whether `bands` is not the scene's band count while a surface (a
// material outside the medium map) takes its optics from the scene's spectral
// parameters.
bool surfaces_read_other_bands(std::uint64_t bands, std::int64_t scene_bands, const std::vector<MaterialData>& materials,
                               const std::vector<std::int32_t>& material_medium_ids, std::size_t spectral_values);

// Refuses a request whose band count surfaces_read_other_bands.
void check_turbid_radiation_scene_bands(const OwnedTurbidRadiationRequest& request, std::int64_t scene_bands,
                                        const std::vector<MaterialData>& materials,
                                        const std::vector<std::int32_t>& material_medium_ids,
                                        std::size_t spectral_values);

// Static-physiology request: per-owner parameters in the 36-byte layout, plus co2 and
// relative_humidity arrays, an iteration limit and a tolerance.
struct OwnedTurbidStaticPhysiologyRequest {
    std::uint32_t contract_revision = 1;
    std::uint64_t workflow_revision = 0;
    turbid::TurbidStateToken radiation_token;
    RequestSpan<turbid::TurbidStaticPhysiologyOwnerParameters> owners;
    RequestSpan<float> co2;
    RequestSpan<float> relative_humidity;
    std::uint64_t scalar_count = 0;
    std::uint32_t max_iterations = 0;
    float tolerance = 0.0f;

    struct Arrays {
        std::vector<turbid::TurbidStaticPhysiologyOwnerParameters> owners;
        std::vector<float> co2, relative_humidity;
    } arrays;

    OwnedTurbidStaticPhysiologyRequest() = default;
    OwnedTurbidStaticPhysiologyRequest(const OwnedTurbidStaticPhysiologyRequest& other);
    OwnedTurbidStaticPhysiologyRequest& operator=(const OwnedTurbidStaticPhysiologyRequest& other);
    OwnedTurbidStaticPhysiologyRequest(OwnedTurbidStaticPhysiologyRequest&&) noexcept = default;
    OwnedTurbidStaticPhysiologyRequest& operator=(OwnedTurbidStaticPhysiologyRequest&&) noexcept = default;

    // Fills the spans from arrays, as in the radiation request. Call it again after any array is
    // resized.
    void bind();
    void validate(const TurbidDomainDescriptor& descriptor) const;
};

// Energy-balance request: per-owner 40-byte parameters plus scalar air, sky and solver settings
// shared by all owners.
struct OwnedTurbidEnergyBalanceRequest {
    std::uint32_t contract_revision = 1;
    std::uint64_t workflow_revision = 0;
    turbid::TurbidStateToken source_token;
    RequestSpan<turbid::TurbidEnergyBalanceOwnerParameters> owners;
    float air_temperature = 0.0f;   // K
    float vapor_pressure = 0.0f;    // Pa
    // 101.325 kPa is one standard atmosphere, used when no pressure is given.
    float pressure = 101.325f;      // kPa
    float wind = 0.0f;
    float sky_lw_radiance = 0.0f;   // W m-2 sr-1
    std::uint32_t rays_per_sample = 0;
    std::uint32_t max_depth = 0;
    std::uint32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;
    float damping = 0.0f;
    std::int32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;

    struct Arrays {
        std::vector<turbid::TurbidEnergyBalanceOwnerParameters> owners;
    } arrays;

    OwnedTurbidEnergyBalanceRequest() = default;
    OwnedTurbidEnergyBalanceRequest(const OwnedTurbidEnergyBalanceRequest& other);
    OwnedTurbidEnergyBalanceRequest& operator=(const OwnedTurbidEnergyBalanceRequest& other);
    OwnedTurbidEnergyBalanceRequest(OwnedTurbidEnergyBalanceRequest&&) noexcept = default;
    OwnedTurbidEnergyBalanceRequest& operator=(OwnedTurbidEnergyBalanceRequest&&) noexcept = default;

    void bind();
    void validate(const TurbidDomainDescriptor& descriptor) const;
};

}  // namespace backend
}  // namespace vora
