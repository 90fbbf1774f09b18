#pragma once

// Host side of a turbid radiation run, shared by the backends that trace on
// flat arrays: the transport input laid out from a domain's samples and the
// radiation state assembled from the per-sample irradiances.

#include <cstdint>
#include <vector>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/turbid_state_values.h"

namespace vora::backend {

struct TurbidRadiationTransportInput {
    std::vector<float> positions;  // 3 per sample
    std::vector<float> normals;    // 3 per sample
    std::vector<std::int32_t> medium_ids;
    std::vector<std::int32_t> instance_ids;
    std::vector<std::int32_t> active_offsets;  // samples + 1
    std::vector<std::int32_t> active_medium_ids;
    std::vector<std::int32_t> active_instance_ids;
    std::vector<float> reflectance;       // [medium x band]
    std::vector<float> back_reflectance;  // [medium x band]
    std::vector<float> transmittance;     // [medium x band]
    std::vector<float> sky_radiance;      // [band]
};

// Band-major irradiances (band b of sample s at b * samples + s) and p_sun.
struct TurbidLeafRRTNativeResultView {
    const float* total_top = nullptr;
    const float* total_bottom = nullptr;
    const float* direct_top = nullptr;
    const float* direct_bottom = nullptr;
    const float* p_sun = nullptr;
    std::uint64_t samples = 0;
    std::uint64_t bands = 0;
};

TurbidRadiationTransportInput prepare_turbid_radiation_transport(const TurbidDomainStorage::Resident& resident,
                                                                 const OwnedTurbidRadiationRequest& request,
                                                                 std::uint64_t resident_media_count);

TurbidStateSoA assemble_turbid_radiation_state(const TurbidDomainStorage::Resident& resident,
                                               const OwnedTurbidRadiationRequest& request,
                                               const TurbidLeafRRTNativeResultView& view);

// A state of n samples whose columns are zero and every flag converged.
TurbidStateSoA zeroed_turbid_state(std::uint64_t samples, turbid::TurbidWorkflowStage stage,
                                   std::uint64_t workflow_revision);

}  // namespace vora::backend
