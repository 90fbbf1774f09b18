#pragma once

// Static physiology of a resident turbid state on the device: leaf
// photosynthesis of both branches of every sample, from the planes of a
// radiation state, into a new state table.

#include <cstdint>
#include <vector>

#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/turbid_state_reduction.h"
#include "turbid/state/turbid_state_token.h"

namespace vora::backend {

// Writes `state` (30 planes, cleared by the caller) and `convergence` from
// the radiation table `source_state` and per-owner parameters, CO2 and
// humidity (host arrays of owner_count), then returns the per-owner moments
// of `fields` (identifiers left 0). source_convergence and radiation_token
// are not read.
std::vector<TurbidComponentAggregate> assemble_turbid_static_physiology_optix(
    std::uint64_t source_state, std::uint64_t source_convergence, std::uint64_t owner_offsets,
    const turbid::TurbidStateToken& radiation_token, std::uint32_t sample_count, std::uint32_t owner_count,
    const turbid::TurbidStaticPhysiologyOwnerParameters* owner_parameters, const float* co2,
    const float* relative_humidity, std::uint32_t max_iterations, float tolerance, std::uint64_t state,
    std::uint64_t convergence, const std::vector<TurbidStateField>& fields);

}  // namespace vora::backend
