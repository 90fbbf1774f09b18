#pragma once

// CPU executors of the two leaf processes that read and change no scene state:
// the physiology solve and the static photosynthesis process. Each validates
// its view again, runs one element worker and attaches its identity.

#include "process/photosynthesis_static_request.h"
#include "process/physiology_request.h"

namespace vora::embree {

backend::PhysiologyResult solve_physiology_cpu(const backend::PhysiologyRequestView& view);

backend::PhotosynthesisProcessResult execute_photosynthesis_process_static_cpu(
    const backend::PhotosynthesisProcessRequestView& view);

}  // namespace vora::embree
