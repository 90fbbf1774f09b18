/*
 * Registers the EmbreeSceneManager class. Most methods bind directly to scene members through
 * self_ref, and the rest go to templated binding bodies instantiated for this scene type. Several
 * Python names are bound to the same member, so names used with the GPU scenes also work on this
 * class. The primitive-SoA getter and setter are fixed stubs, because the per-primitive tables
 * cannot be switched off here.
 */
#include <pybind11/stl.h>

#include "python/module/define_module.h"
#include "python/module/self_reference.h"
#include "python/scene/embree_scene_bindings.h"
#include "python/scene/optical_turbid_medium_bindings.h"
#include "python/scene/scene_binding_bodies.h"

namespace py = pybind11;

namespace vora {

void register_embree_scene_class(py::module_& m) {
    using Scene = embree::EmbreeSceneManager;
    py::class_<Scene> cls(m, "EmbreeSceneManager");
    cls.def(py::init<>());
    // material_id defaults to 0, so a mesh added without one uses the first material.
    cls.def("add_mesh", &scene_bodies::add_mesh<Scene>, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
            py::arg("material_id") = 0);
    cls.def("add_instance", &scene_bodies::add_instance<Scene>, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0,
            py::arg("z") = 0, py::arg("scale") = 1.0f);
    cls.def("add_instance_xform", &scene_bodies::add_instance_xform<Scene>, py::arg("mesh_id"), py::arg("xform"));
    // Returns only the first new instance's index; the rest follow consecutively for the N rows of
    // xforms.
    cls.def("add_instances_xform", &scene_bodies::add_instances_xform<Scene>,
            "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
            "FIRST added instance.",
            py::arg("mesh_id"), py::arg("xforms"));
    cls.def("update_instance_transform", &scene_bodies::update_instance_transform<Scene>, py::arg("id"), py::arg("xform"));
    cls.def("refit_ias", self_ref<Scene>(&Scene::refit_ias));
    // refit_instances is a second name for refit_ias.
    cls.def("refit_instances", self_ref<Scene>(&Scene::refit_ias));
    cls.def("set_num_bands", self_ref<Scene>(&Scene::set_num_bands));
    cls.def("add_material", &bind_scene_add_material<Scene>, py::arg("type"), py::arg("offset"),
            py::arg("scalar_params") = py::list());
    cls.def("upload_spectral_params", &scene_bodies::upload_spectral_params<Scene>);
    // The turbid medium methods are added between the spectral upload and the revision query;
    // pybind11 attaches them to this same class object.
    register_optical_turbid_medium_methods(cls);
    cls.def("geometry_build_revision", self_ref<Scene>(&Scene::geometry_build_revision));
    cls.def("set_emitter", &scene_bodies::set_emitter<Scene>);
    cls.def("update_emitter_direction", &scene_bodies::update_emitter_direction<Scene>);
    cls.def("set_sensor", &scene_bodies::set_sensor<Scene>, py::arg("type"), py::arg("width"), py::arg("height"),
            py::arg("ortho_w"), py::arg("ortho_h"), py::arg("cam_xform"), py::arg("fov") = 60.0f,
            py::arg("projection_type") = 0, py::arg("terrain_following") = false);
    cls.def("set_sky", self_ref<Scene>(&Scene::set_sky), py::arg("spectral_offset"));
    cls.def("set_directional_sky", self_ref<Scene>(&Scene::set_directional_sky), py::arg("spectral_offset"));
    cls.def("set_hw_sky", &scene_bodies::set_hw_sky<Scene>, py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"),
            py::arg("sun_z"));
    cls.def("set_thermal_mode", &scene_bodies::set_thermal_mode<Scene>, py::arg("enabled"), py::arg("wavelengths"));
    cls.def("thermal_mode", self_ref<Scene>(&Scene::thermal_mode));
    cls.def("band_wavelengths", self_ref<Scene>(&Scene::band_wavelengths));
    cls.def("set_repetitive", self_ref<Scene>(&Scene::set_repetitive), py::arg("num_repetitions"), py::arg("scene_x_size"),
            py::arg("scene_y_size"));
    cls.def("build", self_ref<Scene>(&Scene::build));
    cls.def("is_built", self_ref<Scene>(&Scene::is_built));
    cls.def("has_gpu_meshes", self_ref<Scene>(&Scene::has_meshes));
    // has_gpu_meshes and has_meshes both call has_meshes.
    cls.def("has_meshes", self_ref<Scene>(&Scene::has_meshes));
    cls.def("clear_for_reuse", self_ref<Scene>(&Scene::clear_for_reuse));
    cls.def("build_reuse_gas", self_ref<Scene>(&Scene::build_reuse_gas));
    // build_reuse_geometry is a second name for build_reuse_gas.
    cls.def("build_reuse_geometry", self_ref<Scene>(&Scene::build_reuse_gas));
    cls.def("total_triangles", self_ref<Scene>(&Scene::total_triangles));
    cls.def("num_instances", self_ref<Scene>(&Scene::num_instances));
    cls.def("max_height", self_ref<Scene>(&Scene::max_height));
    cls.def("min_height", self_ref<Scene>(&Scene::min_height));
    cls.def("aabb", &bind_embree_aabb);
    cls.def("set_measurement_plane", self_ref<Scene>(&Scene::set_measurement_plane), py::arg("height"));
    cls.def("n_primitives", self_ref<Scene>(&Scene::n_primitives));
    // The CPU scene always holds its per-primitive tables.
    cls.def("is_populate_primitive_soa", [](const Scene&) { return true; });
    // The setter accepts and discards its flag, so the getter keeps returning true.
    cls.def("set_populate_primitive_soa", [](Scene&, bool) {});
    cls.def("get_primitive_mat_ids", &bind_scene_get_primitive_mat_ids<Scene>);
    cls.def("get_primitive_areas", &bind_scene_get_primitive_areas<Scene>);
    cls.def("get_primitive_normals", &bind_scene_get_primitive_normals<Scene>);
    cls.def("primitive_geometry", &bind_scene_primitive_geometry<Scene>);
    cls.def("instance_triangle_counts", self_ref<Scene>(&Scene::instance_triangle_counts));
    cls.def("get_instance_primitive_offsets", self_ref<Scene>(&Scene::instance_primitive_offsets));
    cls.def("set_primitive_emissivities", &bind_scene_set_primitive_emissivities<Scene>, py::arg("emissivities"));
    cls.def("get_primitive_emissivities", &bind_scene_get_primitive_emissivities<Scene>);
    // Adds the thermal override methods shared with the other scene classes.
    register_thermal_override_methods(cls);
    cls.def("set_instance_sif_source_fields", &scene_bodies::set_instance_sif_source_fields<Scene>, py::arg("spatial_spectra"),
            py::arg("orientation_spectra"), py::arg("joint_spectra"), py::arg("direct_joint_spectra"),
            py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"), py::arg("n_sif_bands"),
            py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"), py::arg("orientation_phi_bins"));
    cls.def("clear_instance_sif_source_fields", self_ref<Scene>(&Scene::clear_instance_sif_source_fields));
    cls.def("set_sif_only_mode", self_ref<Scene>(&Scene::set_sif_only_mode), py::arg("enabled"));
    cls.def("repetitive_config", &bind_scene_repetitive_config<Scene>);
    cls.def("sensor_config", &bind_scene_sensor_config<Scene>);
    // With the default t_min of 1e-4, a ray starting on a surface does not immediately hit that
    // surface; the default t_max of 1e30 leaves the far end effectively open.
    cls.def("trace_closest", &bind_scene_trace_closest<Scene>, py::arg("origins"), py::arg("directions"),
            py::arg("t_min") = 1e-4f, py::arg("t_max") = 1e30f);
}

}  // namespace vora
