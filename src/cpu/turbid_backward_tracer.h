#pragma once

// Backward paths through scenes with optical turbid media: boundaries that
// paths cross, leaf collisions inside the media, and sun light attenuated
// along its way through them.

#include <cstdint>

#include "cpu/backward_path.h"
#include "cpu/turbid_media_queries.h"

namespace vora::embree {

void trace_backward_pixel_turbid(const BackwardRenderContext& ctx, std::int32_t x, std::int32_t y,
                                 std::int32_t pass, BackwardThreadScratch& scratch, const BackwardAccumulators& sums);

// Optical depth of the ray from origin along direction until it leaves the
// scene, through the media of active and of those it enters; shares per slot
// of reference when given. Blocked by any surface other than a medium boundary.
TurbidSegmentDepth turbid_segment_optical_depth(float3 origin, const EmbreeSceneManager& scene, float3 direction,
                                                const ActiveTurbidMedia* reference, ActiveTurbidMedia active,
                                                const TurbidSkip* first_skip = nullptr, float first_start = 0.0f);

}  // namespace vora::embree
