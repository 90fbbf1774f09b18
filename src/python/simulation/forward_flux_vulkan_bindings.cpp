// Binding bodies of VulkanSceneManager.simulate_flux and
// simulate_forward_radiation; the result dicts are those of the CPU records.

#include "python/simulation/forward_flux_vulkan_bindings.h"

#include <vector>

#include "python/module/progress.h"
#include "python/simulation/forward_flux_cpu_bindings.h"

namespace py = pybind11;

namespace vora {
namespace {

using Scene = vulkan::VulkanSceneManager;

// Forwards every argument to the scene's flux simulation, wrapping the Python progress object in
// the flux progress adapter. The dict is sized by result.n_bands rather than the requested
// num_bands, so its arrays follow the record the device filled.
py::dict bind_vulkan_simulate_flux(Scene& scene, std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                                   std::int32_t num_bands, float prob_sun, std::int32_t max_bounces,
                                   std::int32_t max_depth, std::int32_t rr_depth, bool decompose,
                                   py::object progress) {
    const FluxResult result = scene.simulate_flux(nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth,
                                                  rr_depth, decompose, bind_vulkan_simulate_flux_progress(progress));
    return flux_result_to_dict(result, result.n_bands, decompose);
}

py::dict bind_vulkan_simulate_forward_radiation(Scene& scene, std::int32_t nx, std::int32_t ny,
                                                const FloatArray& layer_heights, std::int64_t num_photons,
                                                std::int32_t num_bands, bool per_leaf, float prob_sun,
                                                std::int32_t max_depth, std::int32_t rr_depth,
                                                std::int32_t terrain_instance_id, bool decompose,
                                                py::object progress) {
    // Only the rank is checked here. A 1D array of any length, including an empty one, goes on to
    // the scene unchanged.
    if (layer_heights.ndim() != 1) throw py::value_error("layer_heights must be 1D");
    // The heights are copied into a vector before the render starts, so the scene reads its own
    // values rather than the NumPy buffer.
    const std::vector<float> heights(layer_heights.data(), layer_heights.data() + layer_heights.shape(0));
    // num_bands, per_leaf, rr_depth and decompose are passed through as given, and the progress
    // object is wrapped by the forward adapter.
    const ForwardResult result = scene.simulate_forward_radiation(
        nx, ny, heights, num_photons, num_bands, per_leaf, prob_sun, max_depth, rr_depth, terrain_instance_id,
        decompose, bind_vulkan_simulate_forward_radiation_progress(progress));
    // "leaf" whenever the device filled it.
    return forward_result_to_dict(result, result.n_bands, true);
}

}  // namespace

// Both methods attach to the Vulkan scene class, so self is the scene and no scene argument
// appears in either list.
void register_vulkan_forward_flux_methods(py::class_<vulkan::VulkanSceneManager>& cls) {
    // Defaults: prob_sun 1, max_bounces 0, max_depth 16, rr_depth 3, decompose off and no progress
    // object; nx, ny, num_photons and num_bands must be given.
    cls.def("simulate_flux", &bind_vulkan_simulate_flux, py::arg("nx"), py::arg("ny"), py::arg("num_photons"),
            py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
            py::arg("rr_depth") = 3, py::arg("decompose") = false, py::arg("progress") = py::none());
    // terrain_instance_id defaults to -1 and per_leaf to false. Whatever per_leaf is, the dict
    // builder above is called with true.
    cls.def("simulate_forward_radiation", &bind_vulkan_simulate_forward_radiation, py::arg("nx"), py::arg("ny"),
            py::arg("layer_heights"), py::arg("num_photons"), py::arg("num_bands"), py::arg("per_leaf") = false,
            py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
            py::arg("terrain_instance_id") = -1, py::arg("decompose") = false, py::arg("progress") = py::none());
}

}  // namespace vora
