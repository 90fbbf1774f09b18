#pragma once

// The dynamic photosynthesis process on the CPU: leaf physiology and leaf
// temperature of every scene primitive, coupled with longwave renders of the
// scene, and optionally split into sunlit and shaded parts.

#include "process/photosynthesis_dynamic_request.h"

namespace vora::embree {
class EmbreeSceneManager;
}

namespace vora::physiology {

// Element i is global scene primitive i; the caller has checked the element
// count and published the emissivities. The scene keeps the coupled
// temperatures.
backend::DynamicPhotosynthesisProcessResult run_photosynthesis_process_dynamic(
    const backend::DynamicPhotosynthesisProcessRequestView& view, embree::EmbreeSceneManager& scene);

}  // namespace vora::physiology
