#pragma once

// The backend-generic sampling executor: prepares the request, draws numbered
// candidates from a backend generator, re-checks each and keeps the accepted
// ones in index order until every owner holds its budget.

#include <cstdint>
#include <functional>
#include <vector>

#include "turbid/domain/turbid_leaf_samples.h"
#include "turbid/domain/turbid_sampling_preparation.h"

namespace vora::backend {

// Containment work (points x boundary corners) below which a loop stays serial:
// a thread team costs more than the test on small boundaries.
inline constexpr std::size_t turbid_parallel_work = 1 << 18;

class TurbidBoundaryIndex;

// generator(owner, its boundary index, first index, candidates): element k
// describes index first + k. The index is built once per owner and call.
using TurbidCandidateGenerator =
    std::function<void(const PreparedTurbidSamplingOwner&, const TurbidBoundaryIndex&, std::uint32_t,
                       std::vector<TurbidSamplingCandidate>&)>;

TurbidSamplingDebugResult execute_turbid_sampling_debug(const TurbidSamplingDebugRequest& request,
                                                        const TurbidSamplingDebugResult::PrivateExecutionIdentity& identity,
                                                        const TurbidCandidateGenerator& generator);

// Whether p lies inside (or on) the owner's closed world-space boundary.
bool turbid_boundary_contains(const PreparedTurbidSamplingOwner& owner, const float p[3]);

}  // namespace vora::backend
