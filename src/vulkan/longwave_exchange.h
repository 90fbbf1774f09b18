#pragma once

// The longwave exchange step of the element processes on the Vulkan device:
// the longwave each scene triangle absorbs at given temperatures.

#include <cstdint>
#include <vector>

namespace vora::vulkan {

class VulkanSceneManager;

struct LongwaveExchange {
    VulkanSceneManager& scene;
    std::int32_t n_samples = 0;
    float sky_lw_radiance = 0.0f;
    const std::vector<float>& emissivity;  // per element (scene triangle)
    const std::vector<float>& sidedness;   // per element; above 1 for two-sided elements
};

struct AbsorbedLongwave {
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> total;
};

// Sets the scene's triangle temperatures to `temperatures` and runs the
// single-band longwave transport. A failure leaves the scene's temperatures
// as they were before the call.
AbsorbedLongwave solve_longwave(const LongwaveExchange& exchange, const std::vector<float>& temperatures);

}  // namespace vora::vulkan
