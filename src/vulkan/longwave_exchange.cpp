/*
 * Computes the longwave each element absorbs at given temperatures. It puts those temperatures on
 * the scene and runs one single-band energy balance pass on the device. The incoming top and
 * bottom radiance is then scaled by each element's emissivity, and bottom absorption counts only
 * where sidedness exceeds 1. On success the new temperatures stay on the scene; on any exception
 * the earlier temperatures are put back, or cleared if there were none, before the exception is
 * rethrown.
 */
#include "vulkan/longwave_exchange.h"

#include <stdexcept>

#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {

AbsorbedLongwave solve_longwave(const LongwaveExchange& exchange, const std::vector<float>& temperatures) {
    VulkanSceneManager& scene = exchange.scene;
    const std::vector<float> previous = scene.primitive_temperatures();
    scene.set_primitive_temperatures(temperatures);
    try {
        const auto [top, bottom] = scene.run_energy_balance_gpu(1, exchange.n_samples, 0.0f, 0.0f,
                                                                exchange.sky_lw_radiance, 0.0f, 0.0f, 1.0f, true, {});
        const std::size_t n = temperatures.size();
        if (top.size() != n || bottom.size() != n || exchange.emissivity.size() != n ||
            exchange.sidedness.size() != n) {
            throw std::runtime_error("native longwave result length does not match elements");
        }
        AbsorbedLongwave out{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
        for (std::size_t i = 0; i < n; ++i) {
            out.top[i] = exchange.emissivity[i] * top[i];
            // Example: sidedness 2, emissivity 0.9 and bottom 100 give 90; sidedness 1 gives 0.
            out.bottom[i] = exchange.sidedness[i] > 1.0f ? exchange.emissivity[i] * bottom[i] : 0.0f;
            out.total[i] = out.top[i] + out.bottom[i];
        }
        return out;
    } catch (...) {
        if (previous.empty()) {
            scene.clear_primitive_temperatures();
        } else {
            scene.set_primitive_temperatures(previous);
        }
        throw;
    }
}

}  // namespace vora::vulkan
