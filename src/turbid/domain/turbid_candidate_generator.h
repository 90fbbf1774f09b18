#pragma once

// CPU leaf-sample candidates, drawn by the routines the CUDA sampling kernel
// shares, with the boundary test answered by the owner's spatial index.

#include <cstdint>
#include <vector>

#include "turbid/domain/turbid_candidate_draw.h"
#include "turbid/domain/turbid_sampling_execution.h"

namespace vora::backend {

// Fills every element in place: element i is candidate index first + i;
// boundary is the owner's index.
void generate_turbid_candidates_embree(const PreparedTurbidSamplingOwner& owner, const TurbidBoundaryIndex& boundary,
                                       std::uint32_t first, std::vector<TurbidSamplingCandidate>& candidates);

TurbidSamplingDebugResult debug_turbid_samples_embree(const TurbidSamplingDebugRequest& request);

}  // namespace vora::backend
