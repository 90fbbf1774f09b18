// Test hooks of the CPU photon renderers: the native forward and flux renders
// with an explicit worker count and Russian-roulette depth.

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cpu/flux_renderer.h"
#include "cpu/forward_renderer.h"
#include "python/simulation/forward_flux_cpu_bindings.h"
#include "hook_registry.h"
#include "ray_shortcuts_arg.h"

namespace py = pybind11;
using vora::embree::EmbreeSceneManager;

void register_forward_flux_hooks(py::module_& m) {
    m.def("render_forward",
          [](const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny, const std::vector<float>& heights,
             std::int64_t num_photons, std::int32_t num_bands, bool per_leaf, float prob_sun,
             const std::vector<float>& brf_directions, std::int32_t max_depth, std::int32_t rr_depth,
             std::int32_t num_threads, std::int32_t terrain_instance_id, const std::string& shortcuts) {
              const auto directions = static_cast<std::int32_t>(brf_directions.size() / 3);
              const vora::ForwardResult result = vora::embree::render_forward(
                  scene, nx, ny, heights, num_photons, num_bands, per_leaf, prob_sun,
                  directions > 0 ? brf_directions.data() : nullptr, directions, max_depth, rr_depth, num_threads,
                  {}, terrain_instance_id, vora::testing::parse_ray_shortcuts(shortcuts));
              return vora::forward_result_to_dict(result, num_bands, per_leaf);
          },
          py::arg("scene"), py::arg("nx"), py::arg("ny"), py::arg("layer_heights"), py::arg("num_photons"),
          py::arg("num_bands") = 1, py::arg("per_leaf") = false, py::arg("prob_sun") = 1.0f,
          py::arg("brf_directions") = std::vector<float>{}, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
          py::arg("num_threads") = 0, py::arg("terrain_instance_id") = -1, py::arg("shortcuts") = "auto");
    m.def("render_flux",
          [](const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
             std::int32_t num_bands, float prob_sun, std::int32_t max_bounces, std::int32_t max_depth,
             std::int32_t rr_depth, std::int32_t num_threads, bool decompose) {
              const vora::FluxResult result = vora::embree::render_flux(scene, nx, ny, num_photons, num_bands,
                                                                        prob_sun, max_bounces, max_depth, rr_depth,
                                                                        num_threads, {}, decompose);
              return vora::flux_result_to_dict(result, num_bands, decompose);
          },
          py::arg("scene"), py::arg("nx"), py::arg("ny"), py::arg("num_photons"), py::arg("num_bands") = 1,
          py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
          py::arg("rr_depth") = 3, py::arg("num_threads") = 0, py::arg("decompose") = false);
}

namespace {
const bool registered = vora::testing::add_hook_registration(&register_forward_flux_hooks);
}  // namespace
