#pragma once

// CPU SIF source assembly: each instance's SIF source samples binned into a
// spatial grid over its box, into orientation bins of their normals and into
// joint (cell, bin) pairs, then turned into mean source fields.

#include <cstdint>

#include "process/sif_source_assembly_request.h"

namespace vora::embree {

// Cell index of coordinate p along one axis of a box [lo, hi] split into
// `cells` cells, or -1 when the sample lies off the axis: a point up to 2^-20
// of the extent outside is clamped in, and each cell holds b_k <= d < b_(k+1)
// with the single-precision boundaries b_k = k * extent / cells.
std::int32_t sif_axis_cell(float p, float lo, float hi, std::int32_t cells);

// Orientation bin (i_theta * phi_bins + i_phi) of a normal taken in the upper
// hemisphere, or -1 for a zero normal.
std::int32_t sif_orientation_bin(float x, float y, float z, std::int32_t theta_bins, std::int32_t phi_bins);

backend::SifSourceAssemblyResult assemble_sif_source_cpu(const backend::SifSourceAssemblyRequestView& view);

}  // namespace vora::embree
