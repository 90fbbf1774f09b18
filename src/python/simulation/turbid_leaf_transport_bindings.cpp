// Binding bodies of run_turbid_leaf_rrt_cpu, VulkanSceneManager.run_turbid_leaf_rrt_gpu and
// Simulator.run_turbid_leaf_rrt: one set of request checks and one band-major result for every backend.

#include "python/simulation/turbid_leaf_transport_bindings.h"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "cpu/turbid_leaf_transport.h"
#include "optix/simulator.h"
#include "process/request_checks.h"
#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"
#include "python/module/optional_float_array.h"
#include "turbid/process/turbid_process_requests.h"

namespace py = pybind11;

namespace vora {
namespace {

// Each component must be finite, and the squared length must be positive and finite. The length
// test catches components that look valid alone: 1e20 squares to an infinite float, and (1e-30, 0,
// 0) squares to 0.
bool is_usable_direction(float x, float y, float z) {
    const float length_squared = x * x + y * y + z * z;
    return is_finite_float(x) && is_finite_float(y) && is_finite_float(z) && length_squared > 0.0f &&
           is_finite_float(length_squared);
}

using embree::EmbreeSceneManager;

// require raises std::runtime_error (RuntimeError in Python) and is used below for shape failures.
// refuse_unless raises std::invalid_argument (ValueError) and is used for bad values.
void require(bool condition, const char* message) {
    if (!condition) {
        throw std::runtime_error(message);
    }
}

void refuse_unless(bool condition, const char* message) {
    if (!condition) {
        throw std::invalid_argument(message);
    }
}

// True only when the rank equals the number of extents and each axis matches in order. For
// example, a [3] array against {n_bands} with n_bands 3 passes, while a [1, 3] array fails on
// rank.
bool has_shape(const FloatArray& array, std::initializer_list<py::ssize_t> shape) {
    if (array.ndim() != static_cast<py::ssize_t>(shape.size())) {
        return false;
    }
    py::ssize_t axis = 0;
    for (const py::ssize_t extent : shape) {
        if (array.shape(axis++) != extent) {
            return false;
        }
    }
    return true;
}

// Offsets must select ranges inside the active arrays, in sample order.
void check_active_offsets(const Int32Array& offsets, py::ssize_t active_count) {
    // The caller has already required n + 1 entries, so the array is never empty and last equals
    // n.
    const std::int32_t* values = offsets.data();
    const py::ssize_t last = offsets.size() - 1;
    // In-range endpoints plus a non-decreasing sequence keep every offset within [0,
    // active_count]. With 5 active entries, [0, 2, 2, 5] passes, [0, 3, 2] fails on order and [0,
    // 6] fails on the end.
    bool ordered = values[0] >= 0 && values[last] <= active_count;
    for (py::ssize_t i = 0; ordered && i < last; ++i) {
        ordered = values[i] <= values[i + 1];
    }
    refuse_unless(ordered, "active_medium_offsets must be non-decreasing and lie within the active arrays");
}

// medium_ids are bounded only above here, while every active_medium_id must also be non-negative.
void check_medium_ids(const Int32Array& medium_ids, const Int32Array& active_medium_ids, std::int32_t n_media) {
    for (py::ssize_t i = 0; i < medium_ids.size(); ++i) {
        refuse_unless(medium_ids.data()[i] < n_media, "medium_ids must be below the scene's optical turbid medium count");
    }
    for (py::ssize_t i = 0; i < active_medium_ids.size(); ++i) {
        const std::int32_t id = active_medium_ids.data()[i];
        refuse_unless(id >= 0 && id < n_media, "active_medium_ids must index the scene's optical turbid media");
    }
}

// A checked request: the record borrows the argument arrays, which outlive it, or holds its own (held).
struct LeafRRTRequest {
    // The pointers each backend reads, set at the end of check_leaf_rrt_request.
    embree::TurbidLeafRRTParams params;
    // Keeps the converted sky table alive, because params.sky_directional_table points into it.
    FloatArray table;
    // The owned copies made when own_arrays is set. They live as long as the request, which keeps
    // params' pointers valid.
    std::vector<py::array> held;
    // n is the leaf sample count and active is the length of the active arrays. LeafRRTValues uses
    // both as copy counts.
    py::ssize_t n = 0;
    py::ssize_t active = 0;
};

// Shapes are checked first with require (RuntimeError), then values and lengths with refuse_unless
// and the check helpers, and only then are params filled. exact_shapes adds strict per-array
// shapes for the spectral and thermal inputs; without it, only their value counts go to
// check_given_length. own_arrays decides whether params point at the caller's buffers or at copies
// held by the request.
LeafRRTRequest check_leaf_rrt_request(std::int32_t n_media, std::int32_t num_instances, const FloatArray& positions,
                                      const FloatArray& normals, const Int32Array& medium_ids,
                                      const Int32Array& instance_ids, const Int32Array& active_medium_offsets,
                                      const Int32Array& active_medium_ids, const Int32Array& active_instance_ids,
                                      std::int32_t n_bands, std::int32_t rays_per_sample, std::int32_t max_depth,
                                      const FloatArray& sun_irradiance, const FloatArray& sky_diffuse_radiance,
                                      py::object sky_directional_table, const FloatArray& medium_reflectance,
                                      const FloatArray& medium_back_reflectance,
                                      const FloatArray& medium_transmittance, bool thermal_mode,
                                      const FloatArray& instance_lw_radiance, const FloatArray& instance_emissivity,
                                      float sun_dir_x, float sun_dir_y, float sun_dir_z, bool exact_shapes,
                                      bool own_arrays) {
    // positions fixes n, and every per-sample array is measured against it.
    require(positions.ndim() == 2 && positions.shape(1) == 3, "positions must have shape [n_leaf_samples, 3]");
    const py::ssize_t n = positions.shape(0);
    require(normals.ndim() == 2 && normals.shape(1) == 3 && normals.shape(0) == n,
            "normals must have the same [n_leaf_samples, 3] shape");
    require(medium_ids.ndim() == 1 && medium_ids.shape(0) == n, "medium_ids must have shape [n_leaf_samples]");
    require(instance_ids.ndim() == 1 && instance_ids.shape(0) == n, "instance_ids must have shape [n_leaf_samples]");
    require(active_medium_offsets.ndim() == 1 && active_medium_offsets.shape(0) == n + 1,
            "active_medium_offsets must have shape [n_leaf_samples + 1]");
    // The test is computed once. With exact_shapes a mismatch is a RuntimeError here; otherwise
    // the same condition is refused later as a ValueError.
    const bool matching_active = active_medium_ids.ndim() == 1 && active_instance_ids.ndim() == 1 &&
                                 active_medium_ids.size() == active_instance_ids.size();
    require(!exact_shapes || matching_active, "active medium and instance arrays must be matching 1D arrays");
    // Checked before n_bands is used as an extent or as a multiplier below.
    require(n_bands >= 1, "n_bands must be positive");
    if (exact_shapes) {
        require(has_shape(sun_irradiance, {n_bands}), "sun_irradiance must have shape [n_bands]");
        require(has_shape(sky_diffuse_radiance, {n_bands}), "sky_diffuse_radiance must have shape [n_bands]");
    }
    FloatArray table;
    // None means no directional sky. Otherwise the table must be [n_bands, 16, 32], which is 512
    // values per band, the count the copy and OptiX paths use.
    if (!sky_directional_table.is_none()) {
        table = optional_float_array(sky_directional_table);
        require(table.ndim() == 3 && table.shape(0) == n_bands && table.shape(1) == 16 && table.shape(2) == 32,
                "sky_directional_table must have shape [n_bands, 16, 32]");
    }
    if (exact_shapes) {
        require(medium_reflectance.ndim() == 2 && medium_reflectance.shape(1) == n_bands,
                "medium_reflectance must have shape [n_media, n_bands]");
        const py::ssize_t rows = medium_reflectance.shape(0);
        require(has_shape(medium_back_reflectance, {rows, n_bands}),
                "medium_back_reflectance must match medium_reflectance");
        require(has_shape(medium_transmittance, {rows, n_bands}), "medium_transmittance must match medium_reflectance");
        // The row count must also equal the scene's media count, so check_medium_ids and the
        // optics rows agree.
        require(rows == n_media, "medium optics row count must match scene media");
        // The instance arrays are needed only in thermal mode; otherwise they are ignored.
        require(!thermal_mode || (has_shape(instance_lw_radiance, {num_instances}) &&
                                  has_shape(instance_emissivity, {num_instances})),
                "thermal instance arrays must match num_instances");
    }

    // A zero or non-finite normal or sun direction has no frame to sample around.
    check_finite(positions.data(), static_cast<std::uint64_t>(positions.size()), "positions");
    // unchecked<2> skips bounds checks. The [n, 3] shape required above keeps every index below
    // inside the array.
    const auto normal = normals.unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i) {
        refuse_unless(is_usable_direction(normal(i, 0), normal(i, 1), normal(i, 2)),
                      "normals must be finite and non-zero");
    }
    // The default (0, 0, 1) passes, while (0, 0, 0) is refused.
    refuse_unless(is_usable_direction(sun_dir_x, sun_dir_y, sun_dir_z), "sun direction must be finite and non-zero");

    refuse_unless(matching_active, "active medium and instance arrays must be matching 1D arrays");
    // The active count must fit in 32 bits, because it is narrowed into params.n_active_media
    // below.
    refuse_unless(active_medium_ids.size() <= static_cast<py::ssize_t>(native_index_limit),
                  "active_medium_ids exceeds 2147483647 entries");
    check_active_offsets(active_medium_offsets, active_medium_ids.size());
    check_medium_ids(medium_ids, active_medium_ids, n_media);
    // The product is taken in 64 bits; for example, n = 1e8 samples with 32 bands gives 3.2e9 and
    // is refused. Because n_bands is at least 1, passing this also keeps n itself within 32 bits
    // for the narrowing below.
    refuse_unless(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n_bands) <= native_index_limit,
                  "n_leaf_samples * n_bands exceeds 2147483647");
    const auto bands = static_cast<std::uint64_t>(n_bands);
    check_given_length(sun_irradiance, bands, "sun_irradiance", "n_bands");
    check_given_length(sky_diffuse_radiance, bands, "sky_diffuse_radiance", "n_bands");
    // media * bands is computed in 64 bits before being compared with each optics array's length.
    const std::uint64_t optics_values = static_cast<std::uint64_t>(n_media) * bands;
    check_given_length(medium_reflectance, optics_values, "medium_reflectance", "n_media * n_bands");
    check_given_length(medium_back_reflectance, optics_values, "medium_back_reflectance", "n_media * n_bands");
    check_given_length(medium_transmittance, optics_values, "medium_transmittance", "n_media * n_bands");
    const auto instances = static_cast<std::uint64_t>(num_instances);
    if (thermal_mode) {
        check_given_length(instance_lw_radiance, instances, "instance_lw_radiance", "num_instances");
        check_given_length(instance_emissivity, instances, "instance_emissivity", "num_instances");
    }

    LeafRRTRequest request;
    // An array the render reads while it checks for signals is one the call alone holds (owned_array copies
    // one the caller can reach): a handler may free the caller's arrays.
    const auto take = [&](const auto& array) {
        if (!own_arrays) {
            return array.data();
        }
        const auto owned = owned_array(array);
        request.held.push_back(owned);
        return owned.data();
    };
    // A zero-length array becomes nullptr, so the backend sees the input as absent; for example,
    // the OptiX default empty sun_irradiance arrives as null.
    const auto take_or_null = [&](const FloatArray& array) { return array.size() > 0 ? take(array) : nullptr; };
    // Stored before take(request.table), so the pointer refers to the buffer that request.table
    // keeps alive.
    request.table = table;
    request.n = n;
    request.active = active_medium_ids.size();
    embree::TurbidLeafRRTParams& params = request.params;
    params.positions = take(positions);
    params.normals = take(normals);
    params.medium_ids = take(medium_ids);
    params.instance_ids = take(instance_ids);
    params.active_medium_offsets = take(active_medium_offsets);
    params.active_medium_ids = take(active_medium_ids);
    params.active_instance_ids = take(active_instance_ids);
    // This narrowing is within range by the product check above.
    params.n_leaf_samples = static_cast<std::int32_t>(n);
    params.n_active_media = static_cast<std::int32_t>(active_medium_ids.size());
    params.n_bands = n_bands;
    params.rays_per_sample = rays_per_sample;
    params.max_depth = max_depth;
    params.sun_irradiance = take_or_null(sun_irradiance);
    params.sky_diffuse_radiance = take_or_null(sky_diffuse_radiance);
    // Tested on the original argument, so a given table always yields a pointer even though
    // take_or_null is not used.
    params.sky_directional_table = sky_directional_table.is_none() ? nullptr : take(request.table);
    params.medium_reflectance = take_or_null(medium_reflectance);
    params.medium_back_reflectance = take_or_null(medium_back_reflectance);
    params.medium_transmittance = take_or_null(medium_transmittance);
    params.thermal_mode = thermal_mode;
    // Non-thermal requests pass null instance arrays whatever the caller supplied.
    params.instance_lw_radiance = thermal_mode ? take_or_null(instance_lw_radiance) : nullptr;
    params.instance_emissivity = thermal_mode ? take_or_null(instance_emissivity) : nullptr;
    params.sun_direction = float3{sun_dir_x, sun_dir_y, sun_dir_z};
    return request;
}

// The five arrays in the envelope: four [n_bands, n] from band-major vectors, then [n].
py::dict package_leaf_rrt(const embree::TurbidLeafRRTResult& result, const LeafRRTRequest& request,
                          const NativeExecutionIdentity& identity) {
    // Rows are bands and columns are samples, matching the band-major vectors every backend's run
    // returns.
    const ArrayShape band_shape{request.params.n_bands, request.n};
    // The tuple order is top, bottom, direct_top, direct_bottom, then the per-sample p_sun of
    // length n.
    const py::tuple payload =
        py::make_tuple(make_float_array(band_shape, result.top), make_float_array(band_shape, result.bottom),
                       make_float_array(band_shape, result.direct_top),
                       make_float_array(band_shape, result.direct_bottom), make_float_array({request.n}, result.p_sun));
    return wrap_execution_envelope(payload, identity);
}

// A null pointer yields an empty vector, which keeps absent inputs absent for the Vulkan call.
template <typename T>
std::vector<T> copied(const T* data, py::ssize_t count) {
    return data == nullptr ? std::vector<T>{} : std::vector<T>(data, data + count);
}

// Copies of every array a request reads, the Vulkan render's inputs. An absent array stays empty.
struct LeafRRTValues {
    std::vector<float> positions, normals;
    std::vector<std::int32_t> medium_ids, instance_ids, active_medium_offsets, active_medium_ids, active_instance_ids;
    std::vector<float> sun_irradiance, sky_diffuse_radiance, sky_directional_table;
    std::vector<float> medium_reflectance, medium_back_reflectance, medium_transmittance;
    std::vector<float> instance_lw_radiance, instance_emissivity;

    // media and instances: the scene's counts the optics and instance arrays were checked against.
    LeafRRTValues(const LeafRRTRequest& request, std::int32_t media, std::int32_t instances) {
        // Every count matches what check_leaf_rrt_request verified against the same scene counts:
        // 3n per direction, n + 1 offsets, 512 per band for the sky table, media * bands optics
        // values, and instance values only in thermal mode.
        const embree::TurbidLeafRRTParams& p = request.params;
        const py::ssize_t n = request.n;
        const py::ssize_t bands = p.n_bands;
        const py::ssize_t optics = static_cast<py::ssize_t>(media) * bands;
        const py::ssize_t instance_values = p.thermal_mode ? instances : 0;
        positions = copied(p.positions, 3 * n);
        normals = copied(p.normals, 3 * n);
        medium_ids = copied(p.medium_ids, n);
        instance_ids = copied(p.instance_ids, n);
        active_medium_offsets = copied(p.active_medium_offsets, n + 1);
        active_medium_ids = copied(p.active_medium_ids, request.active);
        active_instance_ids = copied(p.active_instance_ids, request.active);
        sun_irradiance = copied(p.sun_irradiance, bands);
        sky_diffuse_radiance = copied(p.sky_diffuse_radiance, bands);
        // 16 * 32 = 512 values per band, following the required table shape.
        sky_directional_table = copied(p.sky_directional_table, 512 * bands);
        medium_reflectance = copied(p.medium_reflectance, optics);
        medium_back_reflectance = copied(p.medium_back_reflectance, optics);
        medium_transmittance = copied(p.medium_transmittance, optics);
        instance_lw_radiance = copied(p.instance_lw_radiance, instance_values);
        instance_emissivity = copied(p.instance_emissivity, instance_values);
    }
};

// The Embree backend checks only value counts. Its workers read params while rendering, so the
// request owns copies of every array.
struct EmbreeLeafRRT {
    using Scene = EmbreeSceneManager;
    static constexpr bool exact_shapes = false;
    // The workers read the arrays while the calling thread checks for signals.
    static constexpr bool reads_arrays_while_rendering = true;
    static std::int32_t media(const Scene& scene) { return scene.num_optical_turbid_media(); }
    static std::int32_t instances(const Scene& scene) { return scene.num_instances(); }
    // Passes the requested band count and the scene's spectral state to the shared coverage test;
    // the generic body acts on the answer.
    static bool surfaces_read_other_bands(const Scene& scene, std::int32_t n_bands) {
        return backend::surfaces_read_other_bands(static_cast<std::uint64_t>(n_bands), scene.num_bands(),
                                                  scene.materials(), scene.material_medium_ids(),
                                                  scene.spectral_params().size());
    }
    static embree::TurbidLeafRRTResult run(Scene& scene, const LeafRRTRequest& request) {
        return embree::run_turbid_leaf_rrt_cpu(scene, request.params);
    }
    static NativeExecutionIdentity identity() {
        return make_identity(NativeBackend::embree, NativeWorkflow::radiation_field_process,
                             executors::embree_turbid_leaf_rrt);
    }
};

// Sample-major [n, n_bands] device results, transposed once to band-major.
std::vector<float> band_major(const std::vector<float>& sample_major, py::ssize_t n, std::int32_t bands) {
    // out has as many values as the input. With n = 2 and 3 bands, sample 1 band 2 moves from
    // index 1*3+2 = 5 to 2*2+1 = 5, and sample 0 band 1 moves from 1 to 2.
    std::vector<float> out(sample_major.size());
    for (py::ssize_t s = 0; s < n; ++s) {
        for (std::int32_t b = 0; b < bands; ++b) {
            out[static_cast<std::size_t>(b) * static_cast<std::size_t>(n) + static_cast<std::size_t>(s)] =
                sample_major[static_cast<std::size_t>(s) * static_cast<std::size_t>(bands) + static_cast<std::size_t>(b)];
        }
    }
    return out;
}

// Like Embree in its checks, but it renders from LeafRRTValues copies, so the request borrows the
// caller's arrays.
struct VulkanLeafRRT {
    using Scene = vulkan::VulkanSceneManager;
    static constexpr bool exact_shapes = false;
    static constexpr bool reads_arrays_while_rendering = false;  // it renders from LeafRRTValues
    static std::int32_t media(const Scene& scene) { return scene.num_optical_turbid_media(); }
    static std::int32_t instances(const Scene& scene) { return scene.num_instances(); }
    static bool surfaces_read_other_bands(const Scene& scene, std::int32_t n_bands) {
        return backend::surfaces_read_other_bands(static_cast<std::uint64_t>(n_bands), scene.num_bands(),
                                                  scene.materials(), scene.material_medium_ids(),
                                                  scene.spectral_params().size());
    }
    static embree::TurbidLeafRRTResult run(Scene& scene, const LeafRRTRequest& request) {
        const embree::TurbidLeafRRTParams& p = request.params;
        const py::ssize_t n = request.n;
        // The counts come from the scene again, and these are the same values the request was
        // checked against.
        const LeafRRTValues v(request, scene.num_optical_turbid_media(), scene.num_instances());
        const vulkan::TurbidLeafRRTResult device = scene.run_turbid_leaf_rrt_gpu(
            v.positions, v.normals, v.medium_ids, v.instance_ids, v.active_medium_offsets, v.active_medium_ids,
            v.active_instance_ids, p.n_bands, p.rays_per_sample, p.max_depth, v.sun_irradiance,
            v.sky_diffuse_radiance, v.sky_directional_table, v.medium_reflectance, v.medium_back_reflectance,
            v.medium_transmittance, p.thermal_mode, v.instance_lw_radiance, v.instance_emissivity, p.sun_direction.x,
            p.sun_direction.y, p.sun_direction.z);
        embree::TurbidLeafRRTResult result;
        result.top = band_major(device.top, n, p.n_bands);
        result.bottom = band_major(device.bottom, n, p.n_bands);
        result.direct_top = band_major(device.direct_top, n, p.n_bands);
        result.direct_bottom = band_major(device.direct_bottom, n, p.n_bands);
        // p_sun has one value per sample, so it needs no transpose.
        result.p_sun = device.p_sun;
        return result;
    }
    static NativeExecutionIdentity identity() {
        return make_identity(NativeBackend::vulkan, NativeWorkflow::radiation_field_process,
                             executors::vulkan_turbid_leaf_rrt);
    }
};

// The simulator launches on the scene it is handed.
struct OptixLeafTarget {
    // Both are references, so the target must not outlive the simulator and scene of the call.
    Simulator& simulator;
    SceneManager& scene;
};

// The simulator's binding also checks every spectral and instance array's shape.
struct OptixLeafRRT {
    using Scene = OptixLeafTarget;
    // Strict shapes, so the spectral arrays must match their shapes exactly, beyond their value
    // counts.
    static constexpr bool exact_shapes = true;
    static constexpr bool reads_arrays_while_rendering = false;  // its one launch reads its uploads
    static std::int32_t media(const Scene& target) { return target.scene.num_optical_turbid_media(); }
    static std::int32_t instances(const Scene& target) { return target.scene.num_instances(); }
    // Uses spectral_value_count for the spectral size where the other backends use
    // spectral_params().size().
    static bool surfaces_read_other_bands(const Scene& target, std::int32_t n_bands) {
        const SceneManager& scene = target.scene;
        return backend::surfaces_read_other_bands(static_cast<std::uint64_t>(n_bands), scene.num_bands(),
                                                  scene.materials(), scene.material_medium_ids(),
                                                  static_cast<std::size_t>(scene.spectral_value_count()));
    }
    // The simulator gets the request's pointers directly. No copy is made because its single
    // launch reads what it uploads.
    static embree::TurbidLeafRRTResult run(Scene& target, const LeafRRTRequest& request) {
        const embree::TurbidLeafRRTParams& p = request.params;
        Simulator::TurbidLeafRRTParams params;
        params.positions = p.positions;
        params.normals = p.normals;
        params.medium_ids = p.medium_ids;
        params.instance_ids = p.instance_ids;
        params.active_medium_offsets = p.active_medium_offsets;
        params.active_medium_ids = p.active_medium_ids;
        params.active_instance_ids = p.active_instance_ids;
        params.active_count = p.n_active_media;
        params.n_samples = p.n_leaf_samples;
        params.n_bands = p.n_bands;
        params.rays_per_sample = p.rays_per_sample;
        params.max_depth = p.max_depth;
        params.sun_dir = p.sun_direction;
        params.sun_irradiance = p.sun_irradiance;
        params.sky_diffuse_radiance = p.sky_diffuse_radiance;
        params.sky_directional_table = p.sky_directional_table;
        // 512 values per band when a table is given, else 0.
        params.sky_directional_count = p.sky_directional_table != nullptr ? 512 * p.n_bands : 0;
        params.medium_reflectance = p.medium_reflectance;
        params.medium_back_reflectance = p.medium_back_reflectance;
        params.medium_transmittance = p.medium_transmittance;
        params.thermal_mode = p.thermal_mode;
        params.instance_lw_radiance = p.instance_lw_radiance;
        params.instance_emissivity = p.instance_emissivity;
        embree::TurbidLeafRRTResult result;
        // The simulator fills the four band vectors and p_sun as outputs. They are packaged
        // without a transpose, as band-major data.
        target.simulator.run_turbid_leaf_rrt(target.scene, params, result.top, result.bottom, result.direct_top,
                                             result.direct_bottom, result.p_sun);
        return result;
    }
    static NativeExecutionIdentity identity() {
        return make_identity(NativeBackend::optix, NativeWorkflow::radiation_field_process,
                             executors::optix_turbid_leaf_rrt);
    }
};

// The order of work: check the request against the scene's counts, then test band coverage, then
// run, then package. Any refusal happens before the backend does any work.
template <typename Backend>
py::dict py_run_turbid_leaf_rrt(typename Backend::Scene& scene, const FloatArray& positions, const FloatArray& normals,
                                const Int32Array& medium_ids, const Int32Array& instance_ids,
                                const Int32Array& active_medium_offsets, const Int32Array& active_medium_ids,
                                const Int32Array& active_instance_ids, std::int32_t n_bands,
                                std::int32_t rays_per_sample, std::int32_t max_depth,
                                const FloatArray& sun_irradiance, const FloatArray& sky_diffuse_radiance,
                                py::object sky_directional_table, const FloatArray& medium_reflectance,
                                const FloatArray& medium_back_reflectance, const FloatArray& medium_transmittance,
                                bool thermal_mode, const FloatArray& instance_lw_radiance,
                                const FloatArray& instance_emissivity, float sun_dir_x, float sun_dir_y,
                                float sun_dir_z) {
    // reads_arrays_while_rendering is passed as own_arrays, so only a backend that reads during
    // the render pays for the copies.
    const LeafRRTRequest request = check_leaf_rrt_request(
        Backend::media(scene), Backend::instances(scene), positions, normals, medium_ids, instance_ids,
        active_medium_offsets, active_medium_ids, active_instance_ids, n_bands, rays_per_sample, max_depth,
        sun_irradiance, sky_diffuse_radiance, std::move(sky_directional_table), medium_reflectance,
        medium_back_reflectance, medium_transmittance, thermal_mode, instance_lw_radiance, instance_emissivity,
        sun_dir_x, sun_dir_y, sun_dir_z, Backend::exact_shapes, Backend::reads_arrays_while_rendering);
    // The shortwave walk reads surface spectra with n_bands as the stride; the thermal walk reads none.
    if (!thermal_mode && Backend::surfaces_read_other_bands(scene, n_bands)) {
        // Only shortwave requests reach this test; thermal_mode skips it.
        throw std::runtime_error("run_turbid_leaf_rrt: material spectral parameters do not cover n_bands bands");
    }
    // Each backend returns an Embree-form result in band-major order, so one packager serves all
    // three.
    return package_leaf_rrt(Backend::run(scene, request), request, Backend::identity());
}

// Simulator.run_turbid_leaf_rrt(scene, ...): the shared body on the pair.
template <typename Function>
struct OptixLeafEntry;

// Matching the function-pointer type of the OptiX instantiation recovers its parameters after the
// target. call then takes the same arguments after (simulator, scene), which is the form pybind11
// binds.
template <typename... Args>
struct OptixLeafEntry<py::dict (*)(OptixLeafTarget&, Args...)> {
    static py::dict call(Simulator& simulator, SceneManager& scene, Args... args) {
        // The target is built on the stack for this call only.
        OptixLeafTarget target{simulator, scene};
        // Args are by-value parameters here, so forwarding them moves them into the shared body.
        return py_run_turbid_leaf_rrt<OptixLeafRRT>(target, std::forward<Args>(args)...);
    }
};

// An array argument: required, or an empty array by default (the simulator's).
template <bool EmptyDefault>
auto array_arg(const char* name) {
    // The default is a zero-length array, which take_or_null turns into a null pointer.
    if constexpr (EmptyDefault) {
        return py::arg(name) = FloatArray(py::ssize_t{0});
    } else {
        return py::arg(name);
    }
}

// The Python argument list after the scene, shared by every entry point.
template <bool EmptyDefaults = false, typename Target, typename Function, typename... Leading>
void define_leaf_rrt(Target& target, const char* name, Function function, Leading... leading) {
    // leading holds whatever comes before positions: the scene argument for the module function
    // and the OptiX method (after its docstring), and nothing for the Vulkan method, where self is
    // the scene.
    target.def(name, function, leading..., py::arg("positions"), py::arg("normals"), py::arg("medium_ids"),
               py::arg("instance_ids"), py::arg("active_medium_offsets"), py::arg("active_medium_ids"),
               py::arg("active_instance_ids"), py::arg("n_bands"), py::arg("rays_per_sample") = 64,
               py::arg("max_depth") = 8, array_arg<EmptyDefaults>("sun_irradiance"),
               array_arg<EmptyDefaults>("sky_diffuse_radiance"), py::arg("sky_directional_table") = py::none(),
               array_arg<EmptyDefaults>("medium_reflectance"), array_arg<EmptyDefaults>("medium_back_reflectance"),
               array_arg<EmptyDefaults>("medium_transmittance"), py::arg("thermal_mode") = false,
               array_arg<EmptyDefaults>("instance_lw_radiance"), array_arg<EmptyDefaults>("instance_emissivity"),
               py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
}

}  // namespace

void register_turbid_leaf_rrt_cpu_function(py::module_& m) {
    // A module function whose first argument is the scene; its spectral arrays are required.
    define_leaf_rrt(m, "run_turbid_leaf_rrt_cpu", &py_run_turbid_leaf_rrt<EmbreeLeafRRT>, py::arg("scene"));
}

void register_vulkan_turbid_leaf_rrt_method(py::class_<vulkan::VulkanSceneManager>& cls) {
    // A method on the Vulkan scene, so self is the scene; its spectral arrays are required.
    define_leaf_rrt(cls, "run_turbid_leaf_rrt_gpu", &py_run_turbid_leaf_rrt<VulkanLeafRRT>);
}

void register_optix_turbid_leaf_rrt_method(py::class_<Simulator>& cls) {
    // EmptyDefaults makes the spectral and thermal arrays optional, with empty arrays as defaults.
    // The docstring travels through leading ahead of the scene argument.
    define_leaf_rrt<true>(cls, "run_turbid_leaf_rrt",
                          &OptixLeafEntry<decltype(&py_run_turbid_leaf_rrt<OptixLeafRRT>)>::call,
                          "Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total "
                          "top/bottom irradiance, conditional direct top/bottom irradiance, and per-sample sunlit "
                          "probability.",
                          py::arg("scene"));
}

}  // namespace vora
