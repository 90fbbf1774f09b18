#pragma once

// Device side of resident turbid states: per-owner reductions of the 30-plane
// state table and the weighted-reduction self test.

#include <cstdint>
#include <vector>

#include "platform/portability.h"
#include "turbid/process/turbid_radiation_groups.h"
#include "turbid/state/turbid_state_reduction.h"

namespace vora::backend {

// The owner of sample s: the first o with o + 1 == owner_count or
// offsets[o + 1] > s, scanning from owner 0.
VORA_HD inline std::uint32_t turbid_sample_owner(const std::uint64_t* owner_offsets, std::uint32_t owner_count,
                                                 std::uint64_t s) {
    std::uint32_t o = 0;
    while (o + 1 < owner_count && owner_offsets[o + 1] <= s) {
        ++o;
    }
    return o;
}

// Expands a committed domain's samples into the per-sample arrays of the
// leaf transport: positions and normals (3 floats each), medium and instance
// per sample, sample_count + 1 active offsets and the active pairs. Every
// output is a caller-owned device array.
void unpack_turbid_radiation_samples_optix(
    std::uint64_t samples, std::uint64_t owner_offsets, std::uint32_t sample_count, std::uint32_t owner_count,
    const std::int32_t* owner_medium_ids, const std::int32_t* owner_instance_ids,
    const std::int32_t* owner_active_offsets, const std::int32_t* active_medium_ids,
    const std::int32_t* active_instance_ids, std::uint32_t active_count, std::uint64_t positions,
    std::uint64_t normals, std::uint64_t medium_ids, std::uint64_t instance_ids, std::uint64_t sample_active_offsets,
    std::uint64_t sample_active_medium_ids, std::uint64_t sample_active_instance_ids);

// Turns transport results (band-major, device) into the state table,
// convergence words and absorbed spectra of a radiation state; returns the
// per-owner means (identifiers left 0).
std::vector<TurbidRadiationGroupResult> assemble_turbid_radiation_state_optix(
    std::uint64_t top, std::uint64_t bottom, std::uint64_t direct_top, std::uint64_t direct_bottom,
    std::uint64_t sunlit_probability, std::uint64_t samples, std::uint64_t owner_offsets, std::uint64_t state,
    std::uint64_t convergence, std::uint64_t absorbed_sw_direct, std::uint64_t absorbed_sw_diffuse,
    std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t band_count,
    const std::vector<float>& wavelengths, const std::vector<float>& reflectance,
    const std::vector<float>& back_reflectance, const std::vector<float>& transmittance);

// One record per owner (identifiers left 0) with one moment per field, from
// a state table and convergence words in device memory.
std::vector<TurbidComponentAggregate> aggregate_turbid_state_optix(std::uint64_t state, std::uint64_t convergence,
                                                                   std::uint64_t owner_offsets,
                                                                   std::uint32_t sample_count,
                                                                   std::uint32_t owner_count,
                                                                   const std::vector<TurbidStateField>& fields);

// The moments of values under weights, every sample half sunlit, reduced on the device.
TurbidMoments test_weighted_turbid_state_optix(const std::vector<float>& values, const std::vector<float>& weights);

}  // namespace vora::backend
