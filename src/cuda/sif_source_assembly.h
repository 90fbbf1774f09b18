#pragma once

// The CUDA executor of SIF source assembly: samples binned with atomic sums,
// then one thread per output value turns sums into means.

#include "process/sif_source_assembly_request.h"

namespace vora::cuda {

backend::SifSourceAssemblyResult assemble_sif_source_cuda(const backend::SifSourceAssemblyRequestView& view);

}  // namespace vora::cuda
