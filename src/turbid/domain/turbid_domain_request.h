#pragma once

// Turbid domain records: placed components, the domain descriptor, the
// sampling configuration, the non-owning request view every sampler reads and
// the owning copy a resident domain keeps.

#include <array>
#include <cstdint>
#include <vector>

#include "process/request_checks.h"
#include "turbid/domain/turbid_contract.h"

namespace vora {

enum class TurbidSamplingQuality : std::uint8_t { preview = 0, standard = 1, high = 2 };

// One placed leaf-volume component; the fingerprint covers the members from
// instance_id to related_medium_id at exactly these widths.
struct TurbidComponent {
    std::uint64_t instance_id = turbid_reserved_identifier;
    std::uint64_t component_id = turbid_reserved_identifier;
    std::uint64_t medium_id = turbid_reserved_identifier;
    std::array<float, 12> object_to_world{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::array<float, 3> bounds_min{0, 0, 0};
    std::array<float, 3> bounds_max{0, 0, 0};
    float leaf_area_density = 0.0f;
    float leaf_length = 0.0f;
    float leaf_width = 0.0f;
    std::uint8_t sidedness = 2;
    std::uint8_t leaf_angle_distribution = 0;  // numbered as LeafAngleDistribution (0 spherical ... 5 uniform)
    std::uint8_t boundary_geometry_kind = 0;
    std::uint64_t geometry_id = turbid_reserved_identifier;
    std::int8_t closed_orientation = 1;
    std::uint64_t parent_medium_id = turbid_reserved_identifier;
    std::uint64_t related_medium_id = turbid_reserved_identifier;
    std::array<std::uint64_t, 4> property_ids{0, 0, 0, 0};
};

struct TurbidDomainDescriptor {
    std::uint32_t contract_revision = 1;
    std::uint32_t medium_mode = 0;
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t transport_revision = 0;
    std::uint64_t property_revision = 0;
    std::uint64_t illumination_revision = 0;
    std::uint64_t microclimate_revision = 0;
    RequestSpan<TurbidComponent> components;
    RequestSpan<std::uint64_t> overlap_offsets;
    RequestSpan<std::uint64_t> overlap_medium_ids;
};

struct TurbidSamplingConfig {
    std::uint8_t quality = 1;
    std::uint32_t sample_budget = 4096;
    std::uint64_t seed = 0;
    std::uint32_t orientation_theta_bins = 4;
    std::uint32_t orientation_phi_bins = 8;
    std::uint32_t max_samples_per_leaf_cell = 64;
};

inline constexpr std::uint32_t turbid_max_sample_budget = 4194303;

// Non-owning request: spans point into caller storage.
struct TurbidSamplingDebugRequest {
    std::uint64_t domain_key = 0;
    TurbidDomainDescriptor descriptor;
    TurbidSamplingConfig config;
    std::uint64_t sampling_revision = 0;
    RequestSpan<float> vertices;          // count = vertices, three floats each
    RequestSpan<std::uint32_t> triangles; // count = triangles, three indices each
    RequestSpan<std::uint64_t> component_vertex_offsets;
    RequestSpan<std::uint64_t> component_triangle_offsets;
    RequestSpan<std::uint64_t> component_part_offsets;
    RequestSpan<std::uint64_t> part_vertex_offsets;
    RequestSpan<std::uint64_t> part_triangle_offsets;
    std::uint32_t candidate_limit = 0;
};

// Owning copy of a request; the view's spans always point at its own vectors.
class OwnedTurbidDomainRequest {
public:
    OwnedTurbidDomainRequest();
    explicit OwnedTurbidDomainRequest(const TurbidSamplingDebugRequest& source);
    OwnedTurbidDomainRequest(const OwnedTurbidDomainRequest& other);
    OwnedTurbidDomainRequest(OwnedTurbidDomainRequest&& other) noexcept;
    OwnedTurbidDomainRequest& operator=(const OwnedTurbidDomainRequest& other);
    OwnedTurbidDomainRequest& operator=(OwnedTurbidDomainRequest&& other) noexcept;

    // Re-points every span of the view at the owning vectors.
    void bind_view();

    std::vector<TurbidComponent> components;
    std::vector<std::uint64_t> overlap_offsets;
    std::vector<std::uint64_t> overlap_medium_ids;
    std::vector<float> vertices;
    std::vector<std::uint32_t> triangles;
    std::vector<std::uint64_t> component_vertex_offsets;
    std::vector<std::uint64_t> component_triangle_offsets;
    std::vector<std::uint64_t> component_part_offsets;
    std::vector<std::uint64_t> part_vertex_offsets;
    std::vector<std::uint64_t> part_triangle_offsets;
    TurbidSamplingDebugRequest request;
};

namespace backend {

void validate_turbid_domain_descriptor(const TurbidDomainDescriptor& descriptor);
void validate_turbid_sampling_config(const TurbidSamplingConfig& config);

// Content fingerprint: components without property ids, overlaps, geometry and
// offsets; no revision, key or configuration.
std::uint64_t turbid_domain_fingerprint(const OwnedTurbidDomainRequest& owned);

}  // namespace backend
}  // namespace vora
