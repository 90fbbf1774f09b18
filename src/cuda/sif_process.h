#pragma once

// The CUDA executor of SIF finalisation: one thread per element, the same
// per-element routine as the CPU solver.

#include "process/sif_process_request.h"

namespace vora::cuda {

backend::SifProcessResult finalize_sif_process_cuda(const backend::SifProcessRequestView& view);

}  // namespace vora::cuda
