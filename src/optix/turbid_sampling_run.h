#pragma once

// Leaf sampling of turbid domains on the CUDA device: the caller's PTX file
// supplies the candidate kernel, the backend-neutral executor checks and keeps
// the candidates.

#include <string>

#include "optix/optix_context.h"
#include "turbid/domain/turbid_leaf_samples.h"

namespace vora::backend {

TurbidSamplingDebugResult debug_turbid_samples_optix(OptiXContext& context, const std::string& ptx_path,
                                                     const TurbidSamplingDebugRequest& request);

}  // namespace vora::backend
