/*
 * Builds the Vulkan part of the Python module: a VulkanContext class, a VulkanSceneManager class
 * with its scene-building, query and simulation methods, the leaf-process and turbid-sampling
 * module functions, and a device listing. Most scene methods either go through self_ref, which
 * takes self by reference so a None self raises TypeError, or are shared template bodies
 * instantiated for this manager. Several Python names are aliases of the same member.
 * register_vulkan_api is the entry point. It registers the context class before the scene class,
 * whose constructor takes a context.
 */
#include <pybind11/stl.h>

#include "python/microwave/microwave_vulkan_bindings.h"
#include "python/module/define_module.h"
#include "python/module/execution_identity.h"
#include "python/module/progress.h"
#include "python/module/self_reference.h"
#include "python/scene/embree_scene_bindings.h"
#include "python/scene/optical_turbid_medium_bindings.h"
#include "python/scene/scene_binding_bodies.h"
#include "python/simulation/energy_balance_vulkan_bindings.h"
#include "python/simulation/forward_flux_vulkan_bindings.h"
#include "python/simulation/lidar_vulkan_bindings.h"
#include "python/simulation/optical_product_conversion.h"
#include "python/simulation/turbid_leaf_transport_bindings.h"
#include "python/turbid/turbid_sampling_diagnostics.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vora {

// Defined with the leaf-process bindings and declared here without a header.
void register_vulkan_leaf_process_functions(py::module_& m);

namespace {

py::list bind_list_vulkan_devices() {
    py::list devices;
    // Only compatible devices take a number, in enumeration order, and incompatible ones get -1
    // without advancing it. For example, devices that are compatible, incompatible, compatible get
    // 0, -1, 1, while physical_index keeps each device's enumeration position.
    int compatible_index = 0;
    for (const vulkan::DeviceInfo& info : vulkan::VulkanContext::enumerate_devices()) {
        py::dict d;
        d["device_index"] = info.compatible ? compatible_index++ : -1;
        d["physical_index"] = info.physical_index;
        d["name"] = info.name;
        d["vendor_id"] = info.vendor_id;
        d["device_id"] = info.device_id;
        d["device_type"] = info.device_type;
        d["is_discrete"] = info.device_type == 2;
        d["api_version"] = info.api_version;
        // Shifting by 20 divides by 1,048,576 and truncates, so 1.5 MiB reports 1.
        d["device_local_memory_mb"] = info.device_local_memory_bytes >> 20;
        d["has_compute_queue"] = info.has_compute_queue;
        d["has_acceleration_structure"] = info.has_acceleration_structure;
        d["has_ray_query"] = info.has_ray_query;
        d["has_buffer_device_address"] = info.has_buffer_device_address;
        d["compatible"] = info.compatible;
        d["unavailable_reason"] = info.unavailable_reason;
        devices.append(d);
    }
    return devices;
}

py::dict bind_vulkan_simulate_backward(vulkan::VulkanSceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                       const py::iterable& outputs, std::int32_t max_output_order,
                                       py::object progress) {
    // The progress callback and the output request are both built before simulate_backward is
    // called, so a bad outputs iterable raises before any tracing starts.
    const ProgressCallback callback = bind_vulkan_simulate_backward_progress(progress);
    const OpticalProductRequest request = parse_optical_product_request(outputs, max_output_order);
    return optical_product_to_dict(scene.simulate_backward(spp, max_depth, request, callback));
}

py::dict bind_vulkan_simulate_brf(vulkan::VulkanSceneManager& scene, const FloatArray& directions,
                                  std::int64_t num_photons, std::int32_t max_depth, py::object progress) {
    // A flat float3 array holds x, y, z for each direction, so shape (6,) gives two directions; a
    // two-dimensional (2, 3) array or a length of 7 is refused.
    if (directions.ndim() != 1 || directions.shape(0) % 3 != 0) {
        throw py::value_error("directions must be a flat float3 array");
    }
    std::vector<float3> dirs(static_cast<std::size_t>(directions.shape(0) / 3));
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        dirs[i] = float3{directions.data()[3 * i], directions.data()[3 * i + 1], directions.data()[3 * i + 2]};
    }
    const ForwardResult result = scene.simulate_brf(dirs, num_photons, max_depth, direct_progress_bridge(progress));
    py::dict out;
    // The BRF is laid out with one row per direction and one column per band, over result.brf.
    out["brf"] = make_float_array({static_cast<py::ssize_t>(dirs.size()), static_cast<py::ssize_t>(result.n_bands)},
                                  result.brf);
    // "_execution" carries the identity of the run alongside the product.
    out["_execution"] = execution_identity_to_dict(result.identity);
    return out;
}

void register_vulkan_context(py::module_& m) {
    using Context = vulkan::VulkanContext;
    py::class_<Context> cls(m, "VulkanContext");
    // device defaults to 0 when omitted.
    cls.def(py::init<int>(), py::arg("device") = 0);
    cls.def("device_name", self_ref<Context>(&Context::device_name));
    cls.def("device_index", self_ref<Context>(&Context::device_index));
    cls.def("physical_device_index", self_ref<Context>(&Context::physical_device_index));
    cls.def("total_vram_mb", self_ref<Context>(&Context::total_vram_mb));
    cls.def("api_version", self_ref<Context>(&Context::api_version));
    cls.def("queue_family_index", self_ref<Context>(&Context::queue_family_index));
}

void register_vulkan_scene_class(py::module_& m) {
    using Scene = vulkan::VulkanSceneManager;
    py::class_<Scene> cls(m, "VulkanSceneManager");
    // keep_alive<1, 2> keeps the Python context object alive as long as the scene object, because
    // the scene is constructed with a reference to it.
    cls.def(py::init<vulkan::VulkanContext&, std::string>(), py::arg("context"), py::arg("trace_shader"),
            py::keep_alive<1, 2>());
    cls.def("add_mesh", &scene_bodies::add_mesh<Scene>, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
            py::arg("material_id") = 0);
    cls.def("add_instance", &scene_bodies::add_instance<Scene>, py::arg("mesh_id"), py::arg("x"), py::arg("y"),
            py::arg("z"), py::arg("scale") = 1.0f);
    cls.def("add_instance_xform", &scene_bodies::add_instance_transform_values<Scene>, py::arg("mesh_id"),
            py::arg("transform"));
    cls.def("add_instances_xform", &scene_bodies::add_instances_transform_rows<Scene>, py::arg("mesh_id"),
            py::arg("transforms"));
    cls.def("update_instance_transform", &scene_bodies::update_instance_transform_values<Scene>,
            py::arg("instance_id"), py::arg("transform"));
    cls.def("refit_ias", self_ref<Scene>(&Scene::refit_ias));
    // refit_instances is a second Python name for refit_ias; build_reuse_gas and has_gpu_meshes
    // below are aliases in the same way.
    cls.def("refit_instances", self_ref<Scene>(&Scene::refit_ias));
    cls.def("set_num_bands", self_ref<Scene>(&Scene::set_num_bands));
    cls.def("add_material", &bind_scene_add_material<Scene>, py::arg("type"), py::arg("offset"),
            py::arg("scalar_params") = py::list());
    cls.def("upload_spectral_params", &scene_bodies::upload_flattened_spectral_params<Scene>,
            py::arg("parameters"));
    cls.def("update_spectral_params", &scene_bodies::update_flattened_spectral_params<Scene>, py::arg("offset"),
            py::arg("parameters"));
    // Turbid-medium, thermal-override, forward-flux, energy-balance, microwave, turbid-leaf and
    // lidar methods are added by helpers that take the class object, so the Python method set of
    // this class extends beyond the defs listed here.
    register_optical_turbid_medium_methods(cls);
    cls.def("geometry_build_revision", self_ref<Scene>(&Scene::geometry_build_revision));
    cls.def("set_emitter", &scene_bodies::set_emitter<Scene>, py::arg("type"), py::arg("direction"),
            py::arg("spectral_offset"));
    cls.def("update_emitter_direction", &scene_bodies::update_emitter_direction<Scene>, py::arg("direction"));
    // The two policy arguments pick how the shared body converts fov and reads camera_transform;
    // fov defaults to 60, projection_type to 0 and terrain_following to false.
    cls.def("set_sensor", &scene_bodies::set_sensor<Scene, scene_bodies::fov_radians_by_factor,
                                                  scene_bodies::camera_transform_argument>, py::arg("type"),
            py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"), py::arg("camera_transform"),
            py::arg("fov") = 60.0f, py::arg("projection_type") = 0, py::arg("terrain_following") = false);
    cls.def("set_sky", self_ref<Scene>(&Scene::set_sky), py::arg("spectral_offset"));
    cls.def("set_directional_sky", self_ref<Scene>(&Scene::set_directional_sky), py::arg("spectral_offset"));
    cls.def("set_hw_sky", &scene_bodies::set_hw_sky<Scene>, py::arg("spectral_offset"), py::arg("sun_x"),
            py::arg("sun_y"), py::arg("sun_z"));
    cls.def("set_repetitive", self_ref<Scene>(&Scene::set_repetitive), py::arg("count"), py::arg("scene_x_size"),
            py::arg("scene_y_size"));
    cls.def("set_thermal_mode", &scene_bodies::set_thermal_mode<Scene>, py::arg("enabled"), py::arg("wavelengths"));
    cls.def("thermal_mode", self_ref<Scene>(&Scene::thermal_mode));
    cls.def("band_wavelengths", self_ref<Scene>(&Scene::band_wavelengths));
    cls.def("n_primitives", self_ref<Scene>(&Scene::n_primitives));
    cls.def("instance_triangle_counts", self_ref<Scene>(&Scene::instance_triangle_counts));
    cls.def("get_instance_primitive_offsets", self_ref<Scene>(&Scene::instance_primitive_offsets));
    cls.def("is_populate_primitive_soa", self_ref<Scene>(&Scene::is_populate_primitive_soa));
    cls.def("set_populate_primitive_soa", self_ref<Scene>(&Scene::set_populate_primitive_soa));
    cls.def("get_primitive_mat_ids", &bind_scene_get_primitive_mat_ids<Scene>);
    cls.def("get_primitive_areas", &bind_scene_get_primitive_areas<Scene>);
    cls.def("get_primitive_normals", &bind_scene_get_primitive_normals<Scene>);
    cls.def("primitive_geometry", &bind_scene_primitive_geometry<Scene>);
    cls.def("set_primitive_emissivities", &bind_scene_set_primitive_emissivities<Scene>, py::arg("emissivities"));
    cls.def("get_primitive_emissivities", &bind_scene_get_primitive_emissivities<Scene>);
    cls.def("repetitive_config", &bind_scene_repetitive_config<Scene>);
    register_thermal_override_methods(cls);
    cls.def("set_instance_sif_source_fields", &scene_bodies::set_instance_sif_source_fields<Scene>,
            py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
            py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
            py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
            py::arg("orientation_phi_bins"));
    cls.def("clear_instance_sif_source_fields", self_ref<Scene>(&Scene::clear_instance_sif_source_fields));
    cls.def("set_sif_only_mode", self_ref<Scene>(&Scene::set_sif_only_mode), py::arg("enabled"));
    cls.def("set_measurement_plane", self_ref<Scene>(&Scene::set_measurement_plane));
    cls.def("clear_for_reuse", self_ref<Scene>(&Scene::clear_for_reuse));
    cls.def("build_reuse_geometry", self_ref<Scene>(&Scene::build_reuse_geometry));
    cls.def("build_reuse_gas", self_ref<Scene>(&Scene::build_reuse_geometry));
    cls.def("build", self_ref<Scene>(&Scene::build));
    cls.def("is_built", self_ref<Scene>(&Scene::is_built));
    cls.def("has_meshes", self_ref<Scene>(&Scene::has_meshes));
    cls.def("has_gpu_meshes", self_ref<Scene>(&Scene::has_meshes));
    cls.def("num_instances", self_ref<Scene>(&Scene::num_instances));
    cls.def("total_triangles", self_ref<Scene>(&Scene::total_triangles));
    cls.def("max_height", self_ref<Scene>(&Scene::max_height));
    cls.def("min_height", self_ref<Scene>(&Scene::min_height));
    // aabb binds a Vulkan-specific function rather than a shared scene body.
    cls.def("aabb", &bind_vulkan_aabb);
    cls.def("sensor_config", &bind_scene_sensor_config<Scene>);
    // Rays are accepted only between t_min and t_max, which default to 1e-4 and 1e30.
    cls.def("trace_closest", &bind_scene_trace_closest<Scene>, py::arg("origins"), py::arg("directions"),
            py::arg("t_min") = 1e-4f, py::arg("t_max") = 1e30f);
    // The defaults are 16 samples per pixel, depth 16, radiance only, output order 0 and no
    // progress.
    cls.def("simulate_backward", &bind_vulkan_simulate_backward, py::arg("spp") = 16, py::arg("max_depth") = 16,
            py::arg("outputs") = py::make_tuple("radiance"), py::arg("max_output_order") = 0,
            py::arg("progress") = py::none());
    register_vulkan_forward_flux_methods(cls);
    // max_depth defaults to 16 and progress to None here as well, but the progress object goes
    // through direct_progress_bridge instead of the backward-specific bridge.
    cls.def("simulate_brf", &bind_vulkan_simulate_brf, py::arg("directions"), py::arg("num_photons"),
            py::arg("max_depth") = 16, py::arg("progress") = py::none());
    register_vulkan_energy_balance_methods(cls);
    register_vulkan_microwave_method(cls);
    register_vulkan_turbid_leaf_rrt_method(cls);
    register_vulkan_lidar_method(cls);
}

}  // namespace

void register_vulkan_api(py::module_& m) {
    register_vulkan_context(m);
    register_vulkan_scene_class(m);
    register_vulkan_leaf_process_functions(m);
    register_turbid_sampling_vulkan_functions(m);
    // list_vulkan_devices needs no context, so it can be called before any VulkanContext is made.
    m.def("list_vulkan_devices", &bind_list_vulkan_devices);
}

}  // namespace vora
