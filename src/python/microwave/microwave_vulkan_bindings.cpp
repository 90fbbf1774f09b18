// Binding body of VulkanSceneManager.run_microwave_wavefront.

#include "python/microwave/microwave_vulkan_bindings.h"

#include <cstring>
#include <vector>

#include <pybind11/numpy.h>

#include "python/module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {
namespace {

using IntArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using UintArray = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;

// Copies all elements, `size()` being the product of every extent, into a new vector; a (N, 4)
// array gives 4N values. For IntArray and UintArray, whose casters force a C-ordered copy, these
// values come out in row order.
template <typename T, typename Array>
std::vector<T> values_of(const Array& array) {
    return std::vector<T>(array.data(), array.data() + array.size());
}

// Checks the ray arrays, flattens every argument into a vector, runs the scene's wavefront and
// returns its flat result as an (M, 4) float array. Only the two ray arrays have their shapes
// checked; every other table is passed with whatever length it holds.
py::array_t<float> bind_vulkan_run_microwave_wavefront(
    vulkan::VulkanSceneManager& scene, bool active_mode, std::int32_t max_depth, float air_temperature,
    float atmosphere_tau, std::int32_t soil_count, std::int32_t vegetation_count, std::int32_t trunk_count,
    std::int32_t response_table_size, const FloatArray& origins, const FloatArray& directions,
    const IntArray& material_map, const FloatArray& passive_soil_table, const FloatArray& active_soil_table,
    const FloatArray& smooth_soil_table, const FloatArray& vegetation_parameters, const FloatArray& trunk_parameters,
    const FloatArray& trunk_response_table, const FloatArray& trunk_dihedral_scattering,
    const FloatArray& dihedral_ground_table, const UintArray& lut_info, const FloatArray& mueller_lut,
    const FloatArray& cosine_cdf, const FloatArray& azimuth_cdf) {
    // Both ray arrays must be 2-D with four columns and the same row count, e.g. origins (1000, 4)
    // with directions (1000, 4); (1000, 3) or a row-count mismatch is refused.
    if (origins.ndim() != 2 || directions.ndim() != 2 || origins.shape(1) != 4 || directions.shape(1) != 4 ||
        origins.shape(0) != directions.shape(0)) {
        throw py::value_error("origins and directions must have shape (N, 4)");
    }
    // Every argument is copied into its own vector before the call, so the render reads no NumPy
    // storage while it runs.
    const std::vector<float> result = scene.run_microwave_wavefront(
        active_mode, max_depth, air_temperature, atmosphere_tau, soil_count, vegetation_count, trunk_count,
        response_table_size, values_of<float>(origins), values_of<float>(directions),
        values_of<std::int32_t>(material_map), values_of<float>(passive_soil_table),
        values_of<float>(active_soil_table), values_of<float>(smooth_soil_table),
        values_of<float>(vegetation_parameters), values_of<float>(trunk_parameters),
        values_of<float>(trunk_response_table), values_of<float>(trunk_dihedral_scattering),
        values_of<float>(dihedral_ground_table), values_of<std::uint32_t>(lut_info), values_of<float>(mueller_lut),
        values_of<float>(cosine_cdf), values_of<float>(azimuth_cdf));
    // Four values per ray rendered, never the caller's origins as they are now: a signal handler that ran
    // during the render may have resized them.
    py::array_t<float> out({static_cast<py::ssize_t>(result.size() / 4), py::ssize_t{4}});
    // The copy is skipped for an empty result, so `memcpy` never gets the data pointer of an empty
    // vector; the caller then receives a (0, 4) array.
    if (!result.empty()) std::memcpy(out.mutable_data(), result.data(), result.size() * sizeof(float));
    return out;
}

}  // namespace

// Adds `run_microwave_wavefront` to the VulkanSceneManager class with all 23 arguments named and
// none defaulted, so a Python call must supply every one, by position or keyword.
void register_vulkan_microwave_method(py::class_<vulkan::VulkanSceneManager>& cls) {
    cls.def("run_microwave_wavefront", &bind_vulkan_run_microwave_wavefront, py::arg("active_mode"),
            py::arg("max_depth"), py::arg("air_temperature"), py::arg("atmosphere_tau"), py::arg("soil_count"),
            py::arg("vegetation_count"), py::arg("trunk_count"), py::arg("response_table_size"), py::arg("origins"),
            py::arg("directions"), py::arg("material_map"), py::arg("passive_soil_table"),
            py::arg("active_soil_table"), py::arg("smooth_soil_table"), py::arg("vegetation_parameters"),
            py::arg("trunk_parameters"), py::arg("trunk_response_table"), py::arg("trunk_dihedral_scattering"),
            py::arg("dihedral_ground_table"), py::arg("lut_info"), py::arg("mueller_lut"), py::arg("cosine_cdf"),
            py::arg("azimuth_cdf"));
}

}  // namespace vora
