/*
 * Registers two Python entry points on the Embree backward renderer. simulate_cpu renders the
 * requested optical products through render_optical_products. simulate_brf_cpu renders one
 * orthographic view per observation direction and turns each view's radiance into a BRF per band.
 * During the BRF loop the scene's sensor is replaced for each view, and SensorRestorer puts the
 * caller's sensor back on any exit, including a thrown error. The BRF result dict also carries the
 * execution identity.
 */
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>

#include "cpu/backward_renderer.h"
#include "cpu/spectral_ranges.h"
#include "physics/brf_views.h"
#include "python/module/cpu_module_functions.h"
#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"
#include "python/module/progress.h"
#include "python/simulation/optical_product_conversion.h"

namespace py = pybind11;

namespace vora {
namespace {

using embree::EmbreeSceneManager;

// Passed as the same argument to both render_backward calls in this file.
constexpr std::int32_t roulette_depth = 3;
constexpr std::int32_t every_hardware_thread = 0;

// The callback is built once, and the lambda captures it and the scene by reference, so each
// product request renders with the same scene and progress callback.
py::dict bind_simulate_cpu(EmbreeSceneManager& scene, std::int32_t spp, std::int32_t max_depth, py::object progress,
                           const py::iterable& outputs, std::int32_t max_output_order) {
    ProgressCallback callback = bind_simulate_cpu_progress(progress);
    return render_optical_products(outputs, max_output_order, [&](const OpticalProductRequest& request) {
        return embree::render_backward(scene, spp, max_depth, roulette_depth, every_hardware_thread, callback,
                                       request);
    });
}

// Puts the scene's sensor back however the BRF run ends.
class SensorRestorer {
public:
    // The sensor is copied at construction, so later per-view sensors cannot alter the value that
    // is restored.
    explicit SensorRestorer(EmbreeSceneManager& scene) : scene_(scene), saved_(scene.sensor()) {}
    // The restore goes through set_sensor_of_running_render, the same call the BRF loop uses while
    // its render scope is held.
    ~SensorRestorer() { scene_.set_sensor_of_running_render(saved_); }
    SensorRestorer(const SensorRestorer&) = delete;
    SensorRestorer& operator=(const SensorRestorer&) = delete;
    const SensorData& saved() const { return saved_; }

private:
    EmbreeSceneManager& scene_;
    SensorData saved_;
};

py::dict bind_simulate_brf_cpu(EmbreeSceneManager& scene, const FloatArray& directions, std::int64_t num_photons,
                               std::int32_t max_depth, py::object progress) {
    const ProgressCallback callback = direct_progress_bridge(progress);
    // The directions are a flat array of x, y, z triples, so 6 values mean 2 directions and 7
    // values are refused.
    if (directions.ndim() != 1 || directions.shape(0) == 0 || directions.shape(0) % 3 != 0) {
        throw py::value_error("directions must be a nonempty flat float3 array");
    }
    if (num_photons < 1 || max_depth < 1) {
        throw py::value_error("BRF photon count and maximum depth must be positive");
    }
    const std::int64_t n_dir = directions.shape(0) / 3;
    // The photon budget is split evenly over every pixel of every view, with integer truncation.
    // For example, 1,000,000 photons over an n_dir times brf_pixels of 10,000 gives 100 samples
    // per pixel. The clamp then raises anything below 16 and caps anything above 4096.
    const std::int64_t per_pixel = num_photons / (n_dir * brf_pixels);
    const auto spp = static_cast<std::int32_t>(std::clamp<std::int64_t>(per_pixel, 16, 4096));

    // The band count and the images stay as they are for the whole run.
    const embree::SceneRenderScope rendering(scene);
    // The restorer is declared after the render scope, so it is destroyed first and the sensor is
    // restored while the scope is still held.
    SensorRestorer restorer(scene);
    const SensorData& saved = restorer.saved();
    const std::int32_t bands = scene.num_bands();
    if (bands < 0) {
        throw std::invalid_argument("sensor extents and band count must not be negative");
    }
    // check_traced_geometry gets the first chance to raise its own error for an unbuilt scene. The
    // generic runtime error is thrown only if it does not.
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Embree: build the scene before tracing rays");
    }
    embree::check_spectral_ranges(scene, bands, scene.render_mode());
    // There is one row per direction with one value per band.
    std::vector<float> brf(static_cast<std::size_t>(n_dir) * static_cast<std::size_t>(bands > 0 ? bands : 0));

    // A periodic tile's size wins, and without one the saved sensor's orthographic width and
    // height set the measured extent.
    const float extent_x = scene.tile_size_x() > 0.0f ? scene.tile_size_x() : saved.ortho_w;
    const float extent_y = scene.tile_size_y() > 0.0f ? scene.tile_size_y() : saved.ortho_h;
    // A non-positive extent would give an empty camera and a zero or negative area.
    if (!(extent_x > 0.0f) || !(extent_y > 0.0f)) {
        throw py::value_error("BRF tile extent must be positive: set a periodic tile or an orthographic sensor extent");
    }
    const float area = extent_x * extent_y;
    const float plane = scene.measurement_plane();
    // The camera stands at least 1 unit away, at least the scene's height span plus 1, and at
    // least as far as the saved camera's z translation is from the plane. For example, heights 0
    // to 5, plane 0 and a camera at z 20 give max(1, 6, 20), which is 20.
    const float camera_distance =
        std::max({1.0f, (scene.max_height() - scene.min_height()) + 1.0f, std::fabs(saved.cam_xform[11] - plane)});

    const auto start = std::chrono::steady_clock::now();
    // A copy: the progress callback between views may change or free the caller's array.
    const std::vector<float> values = flatten_float_array(directions);
    for (std::int64_t i = 0; i < n_dir; ++i) {
        float x = values[3 * i];
        float y = values[3 * i + 1];
        float z = values[3 * i + 2];
        const float squared = x * x + y * y + z * z;
        // A NaN component also fails this test, because the comparison is false.
        if (!(squared > 0.0f)) {
            throw py::value_error("BRF observation directions must be nonzero");
        }
        const float inv_length = 1.0f / std::sqrt(squared);
        x *= inv_length;
        y *= inv_length;
        z *= inv_length;
        // The test runs on the normalized z, so (1, 0, 0.0005) is refused as too close to
        // horizontal whatever its length.
        if (!(z > 0.001f)) {
            throw py::value_error("BRF observation directions must point upward");
        }
        scene.set_sensor_of_running_render(brf_view_sensor(saved, float3{x, y, z}, extent_x, extent_y, plane, camera_distance));

        // Each view renders without a progress callback and with a default request, so only the
        // per-view report below reaches the caller.
        const OpticalProductResult image = embree::render_backward(scene, spp, max_depth, roulette_depth,
                                                                   every_hardware_thread, {}, OpticalProductRequest{});
        for (std::int32_t b = 0; b < bands; ++b) {
            brf[static_cast<std::size_t>(i * bands + b)] = brf_of_view(image.radiance, bands, b, area, z);
        }
        if (callback) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - start);
            // The work done is estimated as spp times brf_pixels per finished view. It is capped
            // at num_photons because the clamp on spp can push the estimate past the requested
            // budget. Elapsed time is passed in milliseconds.
            const std::int64_t done = std::min<std::int64_t>((i + 1) * spp * brf_pixels, num_photons);
            callback(done, num_photons, static_cast<float>(static_cast<double>(elapsed.count()) / 1e6));
        }
    }
    py::dict out;
    out["brf"] = make_float_array({static_cast<py::ssize_t>(n_dir), static_cast<py::ssize_t>(bands)}, brf);
    out["_execution"] = execution_identity_to_dict(
        make_identity(NativeBackend::embree, NativeWorkflow::optical_brf, executors::embree_optical_brf));
    return out;
}

}  // namespace

void register_backward_cpu_functions(py::module_& m) {
    // When outputs is left out, it defaults to the single product "radiance".
    m.def("simulate_cpu", &bind_simulate_cpu, py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
          py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
          py::arg("max_output_order") = 0);
    m.def("simulate_brf_cpu", &bind_simulate_brf_cpu, py::arg("scene"), py::arg("directions"),
          py::arg("num_photons"), py::arg("max_depth") = 16, py::arg("progress") = py::none());
}

}  // namespace vora
