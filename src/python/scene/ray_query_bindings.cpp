/*
 * Batch ray queries and scene read-outs for Python, written as templates over the scene manager
 * and instantiated for Embree and Vulkan. trace_closest checks shapes and values, packs one
 * backend::Ray per row, traces them all in one call, and unpacks each RayHit field into its own
 * NumPy array. Scenes that provide lidar_reflectance also get a per-band reflectance array.
 * primitive_geometry and sensor_config copy manager records into dicts of arrays and scalars.
 */
#include <cmath>
#include <vector>

#include "process/request_checks.h"
#include "python/module/interpreter_lock.h"
#include "python/scene/embree_scene_bindings.h"

namespace py = pybind11;

namespace vora {

template <typename Scene>
py::dict bind_scene_trace_closest(Scene& scene, const ArrayArgument<float>& origins,
                                   const ArrayArgument<float>& directions, float t_min, float t_max) {
    // Both arrays must be (N, 3) with the same N. N = 0 passes and yields empty result arrays.
    if (origins.ndim() != 2 || directions.ndim() != 2 || origins.shape(1) != 3 || directions.shape(1) != 3 ||
        origins.shape(0) != directions.shape(0)) {
        throw py::value_error("origins and directions must have matching shape (N, 3)");
    }
    const py::ssize_t n = origins.shape(0);
    check_finite(origins.data(), static_cast<std::uint64_t>(origins.size()), "origins");
    check_finite(directions.data(), static_cast<std::uint64_t>(directions.size()), "directions");
    // The test is written as a negated range so that NaN, which fails every comparison, is
    // refused; +inf is refused because it exceeds largest_finite_float.
    if (!(t_min >= 0.0f && t_min <= largest_finite_float)) {
        throw py::value_error("t_min must be finite and non-negative");
    }
    // Only NaN is refused: t_max may be infinite, giving an unbounded ray, and it is not compared
    // with t_min.
    if (std::isnan(t_max)) {
        throw py::value_error("t_max must not be NaN");
    }
    // The unchecked views skip bounds checks; the shape test above keeps every index in range.
    const auto o = origins.values().unchecked<2>();
    const auto d = directions.values().unchecked<2>();
    std::vector<backend::Ray> rays(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        backend::Ray& ray = rays[static_cast<std::size_t>(i)];
        ray.origin = float3{o(i, 0), o(i, 1), o(i, 2)};
        ray.direction = float3{d(i, 0), d(i, 1), d(i, 2)};
        ray.t_min = t_min;
        ray.t_max = t_max;
    }
    // The CPU traces without the interpreter lock; the Vulkan scene keeps it.
    constexpr bool per_band_reflectance = requires { scene.lidar_reflectance(0, 0, false); };
    std::vector<backend::RayHit> hits;
    if constexpr (per_band_reflectance) {
        hits = scene.trace_closest(rays);
    } else {
        // Releasing the lock lets other Python threads run during a CPU trace. The lambda only
        // touches the C++ vector of rays and the scene.
        hits = without_interpreter_lock([&] { return scene.trace_closest(rays); });
    }
    // There is one output array per RayHit field, each of length n; the two normal arrays are (n,
    // 3).
    py::array_t<float> t(n);
    py::array_t<std::int32_t> instance_id(n);
    py::array_t<std::int32_t> primitive_id(n);
    py::array_t<std::int32_t> global_primitive_id(n);
    py::array_t<bool> hit(n);
    py::array_t<bool> is_back_face(n);
    py::array_t<float> normal({n, py::ssize_t{3}});
    py::array_t<float> geometric_normal({n, py::ssize_t{3}});
    py::array_t<std::int32_t> material_id(n);
    auto t_view = t.mutable_unchecked<1>();
    auto instance_view = instance_id.mutable_unchecked<1>();
    auto primitive_view = primitive_id.mutable_unchecked<1>();
    auto global_view = global_primitive_id.mutable_unchecked<1>();
    auto hit_view = hit.mutable_unchecked<1>();
    auto back_view = is_back_face.mutable_unchecked<1>();
    auto normal_view = normal.mutable_unchecked<2>();
    auto geometric_view = geometric_normal.mutable_unchecked<2>();
    auto material_view = material_id.mutable_unchecked<1>();
    // Every field is copied for every ray, hit or miss, so a miss row holds whatever the backend
    // left in its RayHit.
    for (py::ssize_t i = 0; i < n; ++i) {
        const backend::RayHit& h = hits[static_cast<std::size_t>(i)];
        t_view(i) = h.t;
        instance_view(i) = h.instance_id;
        primitive_view(i) = h.primitive_id;
        global_view(i) = h.global_primitive_id;
        hit_view(i) = h.hit;
        back_view(i) = h.is_back_face;
        normal_view(i, 0) = h.normal.x;
        normal_view(i, 1) = h.normal.y;
        normal_view(i, 2) = h.normal.z;
        geometric_view(i, 0) = h.geometric_normal.x;
        geometric_view(i, 1) = h.geometric_normal.y;
        geometric_view(i, 2) = h.geometric_normal.z;
        material_view(i) = h.material_id;
    }
    py::dict result;
    result["t"] = t;
    result["instance_id"] = instance_id;
    result["primitive_id"] = primitive_id;
    result["global_primitive_id"] = global_primitive_id;
    result["hit"] = hit;
    result["is_back_face"] = is_back_face;
    result["normal"] = normal;
    result["geometric_normal"] = geometric_normal;
    result["material_id"] = material_id;
    if constexpr (per_band_reflectance) {
        // A negative band count is clamped to 0, which gives an (n, 0) array rather than an
        // invalid dimension.
        const py::ssize_t bands = scene.num_bands() > 0 ? scene.num_bands() : 0;
        py::array_t<float> reflectance({n, bands});
        auto view = reflectance.mutable_unchecked<2>();
        for (py::ssize_t i = 0; i < n; ++i) {
            const backend::RayHit& h = hits[static_cast<std::size_t>(i)];
            for (py::ssize_t b = 0; b < bands; ++b) {
                // A miss gets 0. A hit makes one call per band, using its material, the band index
                // and the face side, so 1000 rays over 4 bands take up to 4000 calls.
                view(i, b) = h.hit ? scene.lidar_reflectance(h.material_id, static_cast<std::int32_t>(b), h.is_back_face)
                                   : 0.0f;
            }
        }
        result["reflectance"] = reflectance;
    }
    return result;
}

template <typename Scene>
py::dict bind_scene_primitive_geometry(const Scene& scene) {
    // The records are held by value, so the loop reads its own vector while it fills the arrays.
    const std::vector<backend::PrimitiveGeometry> records = scene.primitive_geometry();
    const auto p = static_cast<py::ssize_t>(records.size());
    // vertices is (P, 3, 3), indexed by primitive, then corner (in vertex0, vertex1, vertex2
    // order), then coordinate.
    py::array_t<float> vertices({p, py::ssize_t{3}, py::ssize_t{3}});
    py::array_t<float> normals({p, py::ssize_t{3}});
    py::array_t<float> areas(p);
    py::array_t<std::int32_t> material_ids(p);
    py::array_t<std::int32_t> instance_ids(p);
    py::array_t<std::int32_t> primitive_ids(p);
    auto vertex_view = vertices.mutable_unchecked<3>();
    auto normal_view = normals.mutable_unchecked<2>();
    auto area_view = areas.mutable_unchecked<1>();
    auto material_view = material_ids.mutable_unchecked<1>();
    auto instance_view = instance_ids.mutable_unchecked<1>();
    auto primitive_view = primitive_ids.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < p; ++i) {
        const backend::PrimitiveGeometry& r = records[static_cast<std::size_t>(i)];
        const float3 corners[3] = {r.vertex0, r.vertex1, r.vertex2};
        for (py::ssize_t k = 0; k < 3; ++k) {
            vertex_view(i, k, 0) = corners[k].x;
            vertex_view(i, k, 1) = corners[k].y;
            vertex_view(i, k, 2) = corners[k].z;
        }
        normal_view(i, 0) = r.normal.x;
        normal_view(i, 1) = r.normal.y;
        normal_view(i, 2) = r.normal.z;
        area_view(i) = r.area;
        material_view(i) = r.material_id;
        instance_view(i) = r.instance_id;
        primitive_view(i) = r.primitive_id;
    }
    py::dict result;
    result["vertices"] = vertices;
    result["normals"] = normals;
    result["areas"] = areas;
    result["material_ids"] = material_ids;
    result["instance_ids"] = instance_ids;
    result["primitive_ids"] = primitive_ids;
    return result;
}

template <typename Scene>
py::dict bind_scene_sensor_config(const Scene& scene) {
    const SensorData& sensor = scene.sensor();
    // The sixteen cam_xform values are copied flat in their stored order, not reshaped to 4x4.
    py::array_t<float> camera_to_world(16);
    auto matrix = camera_to_world.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < 16; ++i) {
        matrix(i) = sensor.cam_xform[i];
    }
    py::dict result;
    result["type"] = sensor.type;
    result["width"] = sensor.width;
    result["height"] = sensor.height;
    // Some keys rename the record's fields: ortho_w becomes ortho_width, ortho_h becomes
    // ortho_height, and cam_xform becomes camera_to_world.
    result["ortho_width"] = sensor.ortho_w;
    result["ortho_height"] = sensor.ortho_h;
    result["fov"] = sensor.fov;
    result["projection_type"] = sensor.projection_type;
    result["camera_to_world"] = camera_to_world;
    return result;
}

// The template bodies are visible only in this file, so each manager's version is emitted here for
// the bindings to link against.
template py::dict bind_scene_trace_closest<EmbreeSceneManager>(EmbreeSceneManager& scene, const ArrayArgument<float>& origins,
                                   const ArrayArgument<float>& directions, float t_min, float t_max);
template py::dict bind_scene_trace_closest<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const ArrayArgument<float>& origins,
                                   const ArrayArgument<float>& directions, float t_min, float t_max);
template py::dict bind_scene_primitive_geometry<EmbreeSceneManager>(const EmbreeSceneManager& scene);
template py::dict bind_scene_primitive_geometry<vulkan::VulkanSceneManager>(const vulkan::VulkanSceneManager& scene);
template py::dict bind_scene_sensor_config<EmbreeSceneManager>(const EmbreeSceneManager& scene);
template py::dict bind_scene_sensor_config<vulkan::VulkanSceneManager>(const vulkan::VulkanSceneManager& scene);

}  // namespace vora
