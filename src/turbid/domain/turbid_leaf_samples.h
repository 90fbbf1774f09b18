#pragma once

// Leaf-area integration samples and the sampling result every backend's
// sampler returns. TurbidLeafAreaSample is uploaded unchanged to the devices.

#include <cstdint>
#include <string>
#include <vector>

#include "core/native_execution_identity.h"
#include "turbid/domain/turbid_domain_request.h"

namespace vora::turbid {

struct TurbidLeafAreaSample {
    std::uint64_t sample_id = 0;  // owner tag << 32 | candidate index
    float position[3] = {0, 0, 0};
    float normal[3] = {0, 0, 1};
    float weight = 0.0f;
    std::uint32_t reserved = 0;
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t property_ids[4] = {0, 0, 0, 0};
};
static_assert(sizeof(TurbidLeafAreaSample) == 96);
static_assert(offsetof(TurbidLeafAreaSample, weight) == 32);
static_assert(offsetof(TurbidLeafAreaSample, instance_id) == 40);
static_assert(offsetof(TurbidLeafAreaSample, property_ids) == 64);

struct TurbidSampleOwner {
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    std::uint64_t medium_id = 0;
};

}  // namespace vora::turbid

namespace vora::backend {

// A candidate as a generator proposes it; status 0 rejected, 1 accepted,
// 2 leaf-angle attempts exhausted.
struct TurbidSamplingCandidate {
    float position[3] = {0, 0, 0};
    float normal[3] = {0, 0, 1};
    std::uint32_t index = 0;
    std::uint32_t status = 0;
};
static_assert(sizeof(TurbidSamplingCandidate) == 32);

struct TurbidSamplingDebugResult {
    struct PrivateExecutionIdentity {
        std::uint8_t backend = 0;
        std::string executor;
        bool native = false;
    };

    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    TurbidSamplingConfig config;
    std::vector<turbid::TurbidLeafAreaSample> samples;  // owner after owner, by candidate index
    std::vector<turbid::TurbidSampleOwner> owners;      // one per component
    std::vector<std::uint64_t> owner_offsets;           // owners + 1
    std::vector<std::uint32_t> candidates_tested;       // per owner: end of the consumed index range
    PrivateExecutionIdentity identity;
};

// Read-only view of a sample pool for validation.
struct TurbidSamplePoolView {
    std::uint32_t contract_revision = 1;
    std::uint32_t semantics = 0;
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    TurbidSamplingConfig config;
    RequestSpan<turbid::TurbidLeafAreaSample> samples;
    RequestSpan<turbid::TurbidSampleOwner> owners;
    RequestSpan<std::uint64_t> owner_offsets;

    static TurbidSamplePoolView of(const TurbidSamplingDebugResult& result);
    void validate() const;
};

}  // namespace vora::backend
