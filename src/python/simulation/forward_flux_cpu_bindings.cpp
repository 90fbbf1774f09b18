/*
 * Exposes the Embree forward photon and flux renderers to Python and converts their tallies into
 * dictionaries of NumPy arrays. Each binding wraps the optional Python progress object into a
 * callback, copies the layer heights and any view directions, runs the renderer, and passes the
 * result to a converter. The converters first reject any tally that holds an infinity. They then
 * add optional keys only for non-empty tallies and always attach the execution identity under
 * _execution. The converters and check_photon_tallies are defined outside the anonymous namespace
 * so other code can call them.
 */
#include "python/simulation/forward_flux_cpu_bindings.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "cpu/flux_renderer.h"
#include "cpu/forward_renderer.h"
#include "process/request_checks.h"
#include "python/module/cpu_module_functions.h"
#include "python/module/execution_identity.h"
#include "python/module/progress.h"

namespace py = pybind11;

namespace vora {
namespace {

// This fixed value is passed to render_forward; the flux binding takes rr_depth from its caller
// instead.
constexpr std::int32_t binding_rr_depth = 3;
// Passed as the worker count to both renderers.
constexpr std::int32_t one_worker_per_hardware_thread = 0;

// Rows of num_bands values; nothing when the tally is empty.
void put_rows(py::dict& d, const char* key, const std::vector<float>& values, std::int32_t num_bands) {
    // Returning early on a non-positive band count also keeps the division below from dividing by
    // zero.
    if (values.empty() || num_bands <= 0) {
        return;
    }
    const auto bands = static_cast<py::ssize_t>(num_bands);
    // The row count is the integer quotient, so 12 values with 3 bands give a 4 x 3 array.
    d[key] = make_float_array({static_cast<py::ssize_t>(values.size()) / bands, bands}, values);
}

// Writes the vector as one-dimensional output as it stands; the key is left absent when the vector
// is empty.
void put_bands(py::dict& d, const char* key, const std::vector<float>& values) {
    if (!values.empty()) {
        d[key] = float_vector_to_array(values);
    }
}

// Used for tallies that share the grid or map shape; the key is absent when the tally is empty.
void put_shaped(py::dict& d, const char* key, const std::vector<float>& values, const ArrayShape& shape) {
    if (!values.empty()) {
        d[key] = make_float_array(shape, values);
    }
}

// A copy of the view directions (the progress callback may change or free the
// caller's array), empty without any; the renderer reads three values per direction.
std::vector<float> brf_direction_values(const FloatArray& brf_directions, std::int32_t num_brf_dirs) {
    // With no directions requested, the array is ignored entirely, even when it holds values.
    if (num_brf_dirs < 1) {
        return {};
    }
    const auto values = brf_directions.unchecked<1>();
    // Two directions need exactly 6 values; any other length raises ValueError.
    if (values.shape(0) != 3 * static_cast<py::ssize_t>(num_brf_dirs)) {
        throw py::value_error("brf_directions must be a flat array with num_brf_dirs * 3 values");
    }
    // Non-finite directions are rejected before any render starts.
    check_finite(brf_directions.data(), static_cast<std::uint64_t>(values.shape(0)), "brf_directions");
    return flatten_float_array(brf_directions);
}

}  // namespace

// Any infinite value in any listed tally throws. NaN is not caught, since std::isinf is false for
// it.
void check_photon_tallies(std::initializer_list<const std::vector<float>*> tallies) {
    for (const std::vector<float>* values : tallies) {
        for (const float value : *values) {
            if (std::isinf(value)) {
                throw std::runtime_error(
                    "photon tallies overflowed: a total passed the float range (a sun or sky that launches about "
                    "3.4e38 or more, or surfaces that return more light than they receive)");
            }
        }
    }
}

// Covers nine ForwardResult tallies; empty ones pass trivially.
void check_photon_tallies(const ForwardResult& result) {
    check_photon_tallies({&result.grid, &result.leaf, &result.brf, &result.albedo, &result.terrain, &result.escaped,
                          &result.incident, &result.grid_direct, &result.grid_diffuse});
}

// Grid is always present and shaped [layers, ny, nx, bands]. Leaf rows appear only with per_leaf,
// and the other tallies only when non-empty. Leaf and brf rows use the caller's num_bands, while
// the grid uses result.n_bands.
py::dict forward_result_to_dict(const ForwardResult& result, std::int32_t num_bands, bool per_leaf) {
    // This runs before any array is built, so an overflow raises without a partially filled dict.
    check_photon_tallies(result);
    const ArrayShape grid_shape{result.n_layers, result.ny, result.nx, result.n_bands};
    py::dict d;
    d["grid"] = make_float_array(grid_shape, result.grid);
    if (per_leaf) {
        put_rows(d, "leaf", result.leaf, num_bands);
    }
    put_rows(d, "brf", result.brf, num_bands);
    put_bands(d, "albedo", result.albedo);
    put_bands(d, "terrain", result.terrain);
    put_bands(d, "escaped", result.escaped);
    put_bands(d, "incident", result.incident);
    put_shaped(d, "grid_direct", result.grid_direct, grid_shape);
    put_shaped(d, "grid_diffuse", result.grid_diffuse, grid_shape);
    d["_execution"] = execution_identity_to_dict(result.identity);
    return d;
}

// Downwelling and upwelling are always shaped [ny, nx, bands], and the direct and diffuse
// downwelling parts are added only with decompose. Here the optional grid uses the two-dimensional
// map shape rather than a layered one.
py::dict flux_result_to_dict(const FluxResult& result, std::int32_t num_bands, bool decompose) {
    check_photon_tallies({&result.downwelling, &result.upwelling, &result.downwelling_direct,
                          &result.downwelling_diffuse, &result.grid, &result.leaf, &result.terrain, &result.escaped,
                          &result.incident, &result.grid_direct, &result.grid_diffuse});
    const ArrayShape map_shape{result.ny, result.nx, result.n_bands};
    py::dict d;
    d["downwelling"] = make_float_array(map_shape, result.downwelling);
    d["upwelling"] = make_float_array(map_shape, result.upwelling);
    if (decompose) {
        d["downwelling_direct"] = make_float_array(map_shape, result.downwelling_direct);
        d["downwelling_diffuse"] = make_float_array(map_shape, result.downwelling_diffuse);
    }
    put_shaped(d, "grid", result.grid, map_shape);
    put_rows(d, "leaf", result.leaf, num_bands);
    put_bands(d, "terrain", result.terrain);
    put_bands(d, "escaped", result.escaped);
    put_bands(d, "incident", result.incident);
    put_shaped(d, "grid_direct", result.grid_direct, map_shape);
    put_shaped(d, "grid_diffuse", result.grid_diffuse, map_shape);
    d["_execution"] = execution_identity_to_dict(result.identity);
    return d;
}

// The progress callback is built first. The layer heights and directions are then copied out of
// the Python arrays before the render.
py::dict bind_simulate_forward_cpu(embree::EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                                   const FloatArray& layer_heights, std::int64_t num_photons, std::int32_t num_bands,
                                   bool per_leaf, const FloatArray& brf_directions, std::int32_t num_brf_dirs,
                                   float prob_sun, std::int32_t max_depth, std::int32_t terrain_instance_id,
                                   py::object progress) {
    const ProgressCallback callback = bind_simulate_forward_cpu_progress(progress);
    const auto heights = layer_heights.unchecked<1>();
    // Copies shape(0) floats from the layer heights into a vector the renderer reads.
    const std::vector<float> layers(layer_heights.data(), layer_heights.data() + heights.shape(0));
    const std::vector<float> directions = brf_direction_values(brf_directions, num_brf_dirs);
    const ForwardResult result = embree::render_forward(
        scene, nx, ny, layers, num_photons, num_bands, per_leaf, prob_sun,
        directions.empty() ? nullptr : directions.data(), num_brf_dirs, max_depth,
        binding_rr_depth, one_worker_per_hardware_thread, callback, terrain_instance_id);
    return forward_result_to_dict(result, num_bands, per_leaf);
}

py::dict bind_simulate_flux_cpu(embree::EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                                std::int64_t num_photons, std::int32_t num_bands, float prob_sun,
                                std::int32_t max_bounces, std::int32_t max_depth, std::int32_t rr_depth,
                                bool decompose, py::object progress) {
    // rr_depth and max_bounces come from the caller. decompose selects the extra downwelling
    // outputs in both the renderer and the packaging.
    const ProgressCallback callback = bind_simulate_flux_cpu_progress(progress);
    const FluxResult result = embree::render_flux(scene, nx, ny, num_photons, num_bands, prob_sun, max_bounces,
                                                  max_depth, rr_depth, one_worker_per_hardware_thread, callback,
                                                  decompose);
    return flux_result_to_dict(result, num_bands, decompose);
}

// simulate_forward_cpu defaults to a 1 x 1 grid, ten million photons, one band, no view
// directions, prob_sun 1, depth 16 and terrain_instance_id -1. simulate_flux_cpu requires the grid
// size, photon count and band count.
void register_forward_flux_cpu_functions(py::module_& m) {
    m.def("simulate_forward_cpu", &bind_simulate_forward_cpu, py::arg("scene"), py::arg("nx") = 1,
          py::arg("ny") = 1, py::arg("layer_heights"), py::arg("num_photons") = std::int64_t{10000000},
          py::arg("num_bands") = 1, py::arg("per_leaf") = false,
          py::arg("brf_directions") = py::array_t<float>(0), py::arg("num_brf_dirs") = 0,
          py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("terrain_instance_id") = -1,
          py::arg("progress") = py::none());
    m.def("simulate_flux_cpu", &bind_simulate_flux_cpu, py::arg("scene"), py::arg("nx"), py::arg("ny"),
          py::arg("num_photons"), py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0,
          py::arg("max_depth") = 16, py::arg("rr_depth") = 3, py::arg("decompose") = false,
          py::arg("progress") = py::none());
}

}  // namespace vora
