#pragma once

// Request and result of SIF source assembly: SIF source samples condensed into
// per-instance mean fields over a spatial grid, over normal orientations and
// over both, with the sample counts behind every mean.

#include <cstdint>
#include <vector>

#include "core/native_execution_identity.h"
#include "process/request_checks.h"

namespace vora::backend {

// Non-owning. i = n_instances, s = n_samples, b = n_bands.
struct SifSourceAssemblyRequestView {
    std::int32_t n_instances = 0;
    std::int32_t n_samples = 0;
    std::int32_t n_bands = 0;
    std::int32_t cell_stride = 0;  // spatial cells reserved per instance
    std::int32_t theta_bins = 0;
    std::int32_t phi_bins = 0;
    RequestSpan<float> positions;  // [s, 3]
    RequestSpan<float> normals;    // [s, 3], need not be unit length
    RequestSpan<std::int32_t> instance_ids;  // [s]
    RequestSpan<std::int32_t> grid_dims;     // [i, 3], cells along x, y, z
    RequestSpan<float> source_band_major;         // [b, s]
    RequestSpan<float> direct_source_band_major;  // [b, s]
    RequestSpan<float> bounds_min;  // [i, 3]
    RequestSpan<float> bounds_max;  // [i, 3]
};

// With C = cell_stride, O = theta_bins * phi_bins and K = n_bands, band innermost:
// spatial_field[(m*C + cell)*K + band], orientation_field[(m*O + bin)*K + band],
// joint fields[((m*C + cell)*O + bin)*K + band]; the counts drop the band index.
// A cell is ix + nx*(iy + ny*iz); an orientation bin is i_theta*phi_bins + i_phi.
// The scene managers' set_instance_sif_source_fields takes the fields band-major
// instead: band slowest, then instance, cell and bin.
struct SifSourceAssemblyResult {
    std::vector<float> spatial_field;
    std::vector<float> orientation_field;
    std::vector<float> joint_field;
    std::vector<float> direct_joint_field;
    std::vector<std::uint32_t> spatial_counts;
    std::vector<std::uint32_t> orientation_counts;
    std::vector<std::uint32_t> joint_counts;
    NativeExecutionIdentity identity;
};

// Throws std::invalid_argument at the first violation.
void validate_sif_source_assembly_request(const SifSourceAssemblyRequestView& view);

}  // namespace vora::backend
