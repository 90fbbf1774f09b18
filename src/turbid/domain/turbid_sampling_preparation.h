#pragma once

// Per-owner preparation of a sampling request: world-space boundary, enclosed
// volume, sample weight, stream key and owner tag.

#include <cstdint>
#include <vector>

#include "turbid/domain/turbid_domain_request.h"
#include "turbid/domain/turbid_candidate_draw.h"

namespace vora::backend {

struct TurbidSamplingFloat4 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 0.0f;
};

struct PreparedTurbidSamplingOwner {
    TurbidComponent component;
    std::vector<TurbidSamplingFloat4> boundary_vertices;  // world corners, three per triangle
    double volume = 0.0;
    float sample_weight = 0.0f;
    std::uint32_t stream_key = 0;
    std::uint32_t owner_tag = 0;
};

struct PreparedTurbidSamplingRequest {
    TurbidSamplingConfig config;
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    std::uint32_t candidate_limit = 0;
    std::vector<PreparedTurbidSamplingOwner> owners;
};

std::uint32_t turbid_stream_key(std::uint64_t seed, std::uint64_t instance_id, std::uint64_t component_id);
std::uint32_t turbid_owner_tag(std::uint64_t instance_id, std::uint64_t component_id);

// World corner of an object-space vertex, single precision: row r gives coordinate r.
inline void transform_point(const std::array<float, 12>& m, const float p[3], float out[3]) {
    for (int r = 0; r < 3; ++r) {
        out[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3];
    }
}

namespace turbid_sampling_debug_detail {

PreparedTurbidSamplingRequest prepare_request(const TurbidSamplingDebugRequest& request);

}  // namespace turbid_sampling_debug_detail
}  // namespace vora::backend
