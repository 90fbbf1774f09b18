// Test hooks of the Vulkan photon tallies (fixed-point decoding), the lidar
// footprint shared by the lidar backends and the Vulkan longwave exchange step.

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "cpu/lidar_setup.h"
#include "vulkan/fixed_point.h"
#include "vulkan/longwave_exchange.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace {

void register_vulkan_flux_hooks(py::module_& m) {
    m.def("vulkan_decode_fixed_point", [](const std::vector<std::uint32_t>& words) {
        if (words.size() % 2 != 0) throw py::value_error("two words per counter");
        return vora::vulkan::decode_fixed_point(words.data(), words.size() / 2);
    });
    m.def("vulkan_solve_longwave",
          [](vora::vulkan::VulkanSceneManager& scene, const std::vector<float>& temperatures,
             const std::vector<float>& emissivity, const std::vector<float>& sidedness, std::int32_t n_samples,
             float sky_lw_radiance) {
              const vora::vulkan::LongwaveExchange exchange{scene, n_samples, sky_lw_radiance, emissivity, sidedness};
              const vora::vulkan::AbsorbedLongwave out = vora::vulkan::solve_longwave(exchange, temperatures);
              py::dict d;
              d["top"] = out.top;
              d["bottom"] = out.bottom;
              d["total"] = out.total;
              return d;
          });
    m.def("lidar_beam_sample_count", [](std::int32_t k) { return vora::embree::make_beam_samples(k).size(); });
}

const bool registered = vora::testing::add_hook_registration(&register_vulkan_flux_hooks);

}  // namespace
