#pragma once

// CPU SIF source assembly: each instance's SIF source samples binned into a
// spatial grid over its box, into orientation bins of their normals and into
// joint (cell, bin) pairs, then turned into mean source fields.

#include <cstdint>

#include "process/sif_sample_binning.h"
#include "process/sif_source_assembly_request.h"

namespace vora::embree {

using physiology::sif_axis_cell;
using physiology::sif_orientation_bin;

backend::SifSourceAssemblyResult assemble_sif_source_cpu(const backend::SifSourceAssemblyRequestView& view);

}  // namespace vora::embree
