#include "turbid/domain/turbid_candidate_generator.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "turbid/domain/turbid_boundary_index.h"

namespace vora::backend {

void generate_turbid_candidates_embree(const PreparedTurbidSamplingOwner& owner, const TurbidBoundaryIndex& boundary,
                                       std::uint32_t first, std::vector<TurbidSamplingCandidate>& candidates) {
    const TurbidComponent& c = owner.component;
    const std::int64_t n = static_cast<std::int64_t>(candidates.size());
    const bool parallel = candidates.size() * owner.boundary_vertices.size() > turbid_parallel_work;
#pragma omp parallel for schedule(dynamic, 64) if (parallel)
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t g = first + static_cast<std::uint32_t>(i);
        TurbidSamplingCandidate& out = candidates[static_cast<std::size_t>(i)];
        float p[3];
        turbid_candidate_position(owner.stream_key, g, c.bounds_min.data(), c.bounds_max.data(), p);
        std::copy_n(p, 3, out.position);
        out.index = g;
        if (!boundary.contains(p)) {
            out.normal[0] = 0.0f;
            out.normal[1] = 0.0f;
            out.normal[2] = 1.0f;
            out.status = 0;
            continue;
        }
        turbid_candidate_normal(owner.stream_key, g, c.leaf_angle_distribution, out.normal);
        out.status = 1;
    }
}

TurbidSamplingDebugResult debug_turbid_samples_embree(const TurbidSamplingDebugRequest& request) {
    const TurbidSamplingDebugResult::PrivateExecutionIdentity identity{
        static_cast<std::uint8_t>(NativeBackend::embree), "embree.cpp.turbid_sampling", true};
    return execute_turbid_sampling_debug(request, identity, generate_turbid_candidates_embree);
}

}  // namespace vora::backend
