/*
 * Exposes the OptiX context, scene manager and simulator to Python and adds the module-level OptiX
 * process functions. Each binding converts NumPy arguments into the native parameter structs,
 * checks them against the scene, runs the simulator and packs the results into NumPy arrays inside
 * dicts or tuples. Photon-transport results carry an "_execution" identity dict. Scenes and
 * simulators both take an OptiXContext at construction and keep it alive, and every simulator
 * launch receives the scene as its first argument.
 */
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "optix/optix_context.h"
#include "optix/scene_manager.h"
#include "optix/simulator.h"
#include "python/microwave/optix_microwave_bindings.h"
#include "python/module/define_module.h"
#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"
#include "python/module/optional_float_array.h"
#include "python/module/progress.h"
#include "python/module/self_reference.h"
#include "core/photon_request_checks.h"
#include "python/process/energy_balance_process_bindings.h"
#include "python/process/photosynthesis_dynamic_bindings.h"
#include "python/process/photosynthesis_static_bindings.h"
#include "python/process/physiology_bindings.h"
#include "python/process/sif_process_bindings.h"
#include "python/process/sif_source_assembly_bindings.h"
#include "python/scene/optical_turbid_medium_bindings.h"
#include "python/scene/optix_scene_bindings.h"
#include "python/scene/scene_binding_bodies.h"
#include "python/simulation/energy_balance_arguments.h"
#include "python/simulation/energy_balance_optix_bindings.h"
#include "python/simulation/forward_flux_cpu_bindings.h"
#include "python/simulation/lidar_optix_bindings.h"
#include "python/simulation/turbid_leaf_transport_bindings.h"
#include "python/turbid/turbid_sampling_diagnostics.h"

namespace py = pybind11;

namespace vora {

// Opens a fresh OptiXContext on the requested device for each call. It reports the device name,
// the total and free memory in megabytes and the compute capability as "major.minor", for example
// "8.6" from major 8 and minor 6.
py::dict bind_device_info(int device_id) {
    const OptiXContext context(device_id);
    py::dict info;
    info["name"] = context.device_name();
    info["total_vram_mb"] = context.total_vram_mb();
    info["free_vram_mb"] = context.free_vram_mb();
    info["compute_capability"] = std::to_string(context.compute_capability_major()) + "." +
                                 std::to_string(context.compute_capability_minor());
    return info;
}

// Energy balance of the OptiX simulator: (top, bot) per primitive.
py::tuple bind_optix_run_energy_balance(Simulator& simulator, SceneManager& scene, int band_type, int n_samples,
                                        float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance,
                                        float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                        const py::object& sw_albedos) {
    // Checked first, ahead of the argument conversions and range checks below.
    check_built_geometry(scene);
    Simulator::EnergyBalanceParams params;
    params.band_type = band_type;
    params.n_samples = n_samples;
    params.sun_irradiance = sun_irradiance;
    params.sky_diffuse_radiance = sky_diffuse_radiance;
    params.sky_lw_radiance = sky_lw_radiance;
    params.sun_dir_x = sun_dir_x;
    params.sun_dir_y = sun_dir_y;
    params.sun_dir_z = sun_dir_z;
    params.two_sided = two_sided;
    // Stays an empty handle when sw_albedos is None, and then no albedo pointer or count is set in
    // params.
    py::array_t<float, py::array::c_style | py::array::forcecast> albedos;
    if (!sw_albedos.is_none()) {
        // ensure converts to contiguous float32 and returns a null array on failure instead of
        // throwing; the next test reports that case with the same "must be 1D" error as a wrong
        // rank.
        albedos = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(sw_albedos);
        if (!albedos || albedos.ndim() != 1) {
            throw std::runtime_error("sw_albedos must be 1D");
        }
        // A negative primitive count is clamped to zero before the comparison. An empty array
        // passes this length check and leaves sw_albedo_count at 0.
        check_given_length(albedos, static_cast<std::uint64_t>(std::max(scene.n_primitives(), 0)), "sw_albedos",
                           "n_primitives");
        check_surface_optics({.albedos = &albedos}, 1, scene.n_primitives());
        // The pointer stays valid through the run below because albedos lives until this function
        // returns.
        params.sw_albedos = albedos.data();
        params.sw_albedo_count = static_cast<std::int32_t>(albedos.size());
    }
    // Each entry gives a value's name, its unit, its address and a count of one; they are checked
    // together with n_samples, after the albedos.
    check_energy_balance_inputs(n_samples, {{"sun_irradiance", "W m-2", &sun_irradiance, 1},
                                            {"sky_diffuse_radiance", "W m-2 sr-1", &sky_diffuse_radiance, 1},
                                            {"sky_lw_radiance", "W m-2 sr-1", &sky_lw_radiance, 1}});
    // The run fills both vectors, and they are then copied into fresh arrays, so the returned
    // arrays never share storage with them.
    std::vector<float> top;
    std::vector<float> bottom;
    // The interpreter lock stays held: the launch block and buffers belong to the simulator.
    simulator.run_energy_balance(scene, params, top, bottom);
    return py::make_tuple(float_vector_to_array(top), float_vector_to_array(bottom));
}

namespace {

// Registers SceneManager. guard_gpu_scene_changes treats methods whose names begin with set_,
// add_, update_, upload_, clear_, build or refit_ as changing the scene and refuses them while a
// render of it runs, so a new method's name decides whether it is guarded.
void register_scene_manager(py::module_& m) {
    using Scene = SceneManager;
    namespace body = scene_bodies;
    py::class_<Scene> cls(m, "SceneManager");
    // keep_alive<1, 2> keeps the OptiXContext passed to the constructor alive for as long as the
    // scene object exists.
    cls.def(py::init<OptiXContext&>(), py::keep_alive<1, 2>());
    cls.def("add_mesh", &body::add_mesh<Scene>, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
            py::arg("material_id") = 0);
    cls.def("add_instance", &body::add_instance<Scene>, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0,
            py::arg("z") = 0, py::arg("scale") = 1.0f);
    cls.def("add_instance_xform", &body::add_instance_xform<Scene>, py::arg("mesh_id"), py::arg("xform"));
    cls.def("add_instances_xform", &body::add_instances_xform<Scene>,
            "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
            "FIRST added instance.",
            py::arg("mesh_id"), py::arg("xforms"));
    cls.def("update_instance_transform", &body::update_instance_transform<Scene>, py::arg("id"), py::arg("xform"));
    // refit_instances, build_reuse_geometry and has_meshes below are second names for the same
    // members as refit_ias, build_reuse_gas and has_gpu_meshes, so both names of each pair behave
    // identically.
    cls.def("refit_ias", self_ref<Scene>(&Scene::refit_ias));
    cls.def("refit_instances", self_ref<Scene>(&Scene::refit_ias));
    cls.def("set_num_bands", self_ref<Scene>(&Scene::set_num_bands));
    cls.def("clear_for_reuse", self_ref<Scene>(&Scene::clear_for_reuse));
    cls.def("build_reuse_gas", self_ref<Scene>(&Scene::build_reuse_gas));
    cls.def("build_reuse_geometry", self_ref<Scene>(&Scene::build_reuse_gas));
    cls.def("has_gpu_meshes", self_ref<Scene>(&Scene::has_gpu_meshes));
    cls.def("has_meshes", self_ref<Scene>(&Scene::has_gpu_meshes));
    // The empty list default for scalar_params is created once, when this method is defined, not
    // on each call.
    cls.def("add_material", &bind_optix_add_material, py::arg("type"), py::arg("offset"),
            py::arg("scalar_params") = py::list());
    cls.def("upload_spectral_params", &body::upload_spectral_params<Scene>);
    cls.def("update_spectral_params", &bind_optix_update_spectral_params);
    register_optical_turbid_medium_methods(cls);
    cls.def("geometry_build_revision", self_ref<Scene>(&Scene::geometry_build_revision));
    cls.def("set_emitter", &body::set_emitter<Scene>);
    cls.def("update_emitter_direction", &body::update_emitter_direction<Scene>);
    cls.def("set_sensor", &body::set_sensor<Scene>, py::arg("type"), py::arg("width"), py::arg("height"),
            py::arg("ortho_w"), py::arg("ortho_h"), py::arg("cam_xform"), py::arg("fov") = 60.0f,
            py::arg("projection_type") = 0, py::arg("terrain_following") = false);
    cls.def("set_sky", self_ref<Scene>(&Scene::set_sky), py::arg("spectral_offset"));
    cls.def("set_directional_sky", self_ref<Scene>(&Scene::set_directional_sky), py::arg("spectral_offset"));
    cls.def("set_hw_sky", &body::set_hw_sky<Scene>, py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"),
            py::arg("sun_z"));
    cls.def("set_repetitive", self_ref<Scene>(&Scene::set_repetitive), py::arg("num_repetitions"), py::arg("scene_x_size"),
            py::arg("scene_y_size"));
    // "build" matches the guard's build prefix, as do build_reuse_gas and build_reuse_geometry, so
    // all three are refused while this scene renders.
    cls.def("build", self_ref<Scene>(&Scene::build));
    cls.def("is_built", self_ref<Scene>(&Scene::is_built));
    cls.def("total_triangles", self_ref<Scene>(&Scene::total_triangles));
    cls.def("num_instances", self_ref<Scene>(&Scene::num_instances));
    cls.def("max_height", self_ref<Scene>(&Scene::max_height));
    cls.def("min_height", self_ref<Scene>(&Scene::min_height));
    cls.def("aabb", &bind_optix_aabb);
    cls.def("set_measurement_plane", self_ref<Scene>(&Scene::set_measurement_plane), py::arg("height"));
    cls.def("set_thermal_mode", &body::set_thermal_mode<Scene>, py::arg("enabled"), py::arg("wavelengths"));
    cls.def("thermal_mode", self_ref<Scene>(&Scene::thermal_mode));
    cls.def("band_wavelengths", self_ref<Scene>(&Scene::band_wavelengths));
    cls.def("num_emitters", self_ref<Scene>(&Scene::num_emitters));
    cls.def("set_populate_primitive_soa", self_ref<Scene>(&Scene::set_populate_primitive_soa),
            "Enable per-primitive SoA + per-instance lookup tables for the next build(). Required by EB / SIF / "
            "RRT-based paths.",
            py::arg("enabled"));
    cls.def("is_populate_primitive_soa", self_ref<Scene>(&Scene::is_populate_primitive_soa),
            "Whether the per-primitive SoA will be (or has been) populated on the next build (true if explicitly "
            "enabled or implied by thermal/SIF mode).");
    cls.def("n_primitives", self_ref<Scene>(&Scene::n_primitives), "Total triangle count across all instances (after build).");
    cls.def("get_instance_primitive_offsets", &bind_optix_get_instance_primitive_offsets,
            "Return the primitive prefix sum for each backend instance.");
    cls.def("get_primitive_areas", &bind_optix_get_primitive_areas,
            "Return per-primitive areas (m²) as a numpy array.");
    cls.def("get_primitive_normals", &bind_optix_get_primitive_normals,
            "Return world-space per-primitive unit normals.");
    cls.def("get_primitive_mat_ids", &bind_optix_get_primitive_mat_ids,
            "Return per-primitive material IDs as a numpy array (materialised on demand from instance + mesh "
            "metadata).");
    cls.def("set_primitive_temperatures", &bind_optix_set_primitive_temperatures,
            "Upload per-primitive temperatures (K). Length must equal n_primitives(). Closesthit thermal mode reads "
            "these in preference to mat.params[2..4] when set.",
            py::arg("temperatures"));
    cls.def("clear_primitive_temperatures", self_ref<Scene>(&Scene::clear_primitive_temperatures),
            "Clear the per-primitive temperature override (kernel reverts to mat.params[2..4]).");
    cls.def("get_primitive_temperatures", &bind_optix_get_primitive_temperatures,
            "Return host-side per-primitive temperatures (mostly for testing).");
    cls.def("set_primitive_emissivities", &bind_optix_set_primitive_emissivities,
            "Upload per-primitive longwave emissivities. Length must equal n_primitives(). Used by the EB reverse-RT "
            "kernel for ε in the Lambertian emission term ε σ T⁴ / π.",
            py::arg("emissivities"));
    cls.def("clear_primitive_emissivities", self_ref<Scene>(&Scene::clear_primitive_emissivities),
            "Clear the per-primitive emissivity override.");
    cls.def("set_instance_turbid_thermal_state", &body::set_instance_turbid_thermal_state<Scene>,
            "Upload conditional TurbidBoundary thermal state by instance.", py::arg("temperature_sunlit"),
            py::arg("temperature_shaded"), py::arg("sunlit_fraction"), py::arg("emissivity"));
    cls.def("clear_instance_turbid_thermal_state", self_ref<Scene>(&Scene::clear_instance_turbid_thermal_state));
    cls.def("set_primitive_sif_spectra", &body::set_primitive_sif_spectra<Scene>,
            "Upload per-primitive SIF emission spectra. spectra: float32[n_sif_bands * n_primitives] SoA "
            "(band-major). After upload, the backward kernel emits SIF from each hit primitive.",
            py::arg("spectra"), py::arg("n_sif_bands"));
    cls.def("clear_primitive_sif_spectra", self_ref<Scene>(&Scene::clear_primitive_sif_spectra),
            "Clear the per-primitive SIF emission spectra.");
    cls.def("set_instance_sif_spectra", &body::set_instance_sif_spectra<Scene>,
            "Upload per-instance TurbidBoundary SIF spectra in band-major layout [n_sif_bands * num_instances].",
            py::arg("spectra"), py::arg("n_sif_bands"));
    cls.def("clear_instance_sif_spectra", self_ref<Scene>(&Scene::clear_instance_sif_spectra));
    cls.def("set_instance_sif_source_fields", &body::set_instance_sif_source_fields<Scene>,
            py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
            py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
            py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
            py::arg("orientation_phi_bins"));
    cls.def("clear_instance_sif_source_fields", self_ref<Scene>(&Scene::clear_instance_sif_source_fields));
    cls.def("instance_triangle_counts", self_ref<Scene>(&Scene::instance_triangle_counts));
    cls.def("set_sif_only_mode", self_ref<Scene>(&Scene::set_sif_only_mode),
            "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and suppresses "
            "optical reflectance (BSDF/NEE/sky).",
            py::arg("enabled"));
}

// Copies a rank-one array into a vector so the parameters own their values apart from the Python
// array. unchecked<1> reads without rank or bounds checks, so the argument must be
// one-dimensional, and shape(0) elements are copied.
std::vector<float> copied_floats(const FloatArray& values) {
    const auto view = values.unchecked<1>();
    std::vector<float> out(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) {
        out[static_cast<std::size_t>(i)] = view(i);
    }
    return out;
}

// Forward photon transport. The result arrays are sized by num_bands; the run uses the scene's bands.
py::dict bind_optix_simulate_forward(Simulator& simulator, SceneManager& scene, std::int32_t nx, std::int32_t ny,
                                     const FloatArray& layer_heights, std::int64_t num_photons,
                                     std::int32_t num_bands, bool per_leaf, const FloatArray& brf_directions,
                                     std::int32_t num_brf_dirs, float prob_sun, std::int32_t max_depth,
                                     std::int32_t terrain_instance_id, bool track_incident, bool decompose,
                                     py::object progress) {
    Simulator::ForwardParams params;
    // The progress callback is converted first, then the requested band count is checked against
    // the scene's before any parameter is filled.
    params.progress = bind_optix_simulate_forward_progress(progress);
    check_photon_band_count(num_bands, scene.num_bands());
    params.nx = nx;
    params.ny = ny;
    params.layer_heights = copied_floats(layer_heights);
    params.num_photons = num_photons;
    params.per_leaf = per_leaf;
    // brf_directions is read only when num_brf_dirs is positive, so the empty default array is
    // never copied.
    if (num_brf_dirs > 0) {
        params.brf_directions = copied_floats(brf_directions);
    }
    params.num_brf_dirs = num_brf_dirs;
    params.prob_sun = prob_sun;
    params.decompose = decompose;
    params.track_incident = track_incident;
    params.max_depth = max_depth;
    params.terrain_instance_id = terrain_instance_id;
    // The interpreter lock is not released around this call, unlike work wrapped in
    // without_interpreter_lock.
    const ForwardResult result = simulator.simulate_forward(scene, params);
    // Tallies are checked before any output array is built, so a failed check returns no partial
    // dict.
    check_photon_tallies(result);
    const auto bands = static_cast<py::ssize_t>(num_bands);
    // layer_heights lists layer boundaries, so L heights give L-1 layers. For example, heights {0,
    // 1, 2} with ny 4, nx 5 and 3 bands give a grid of shape (2, 4, 5, 3).
    const ArrayShape grid_shape{static_cast<py::ssize_t>(params.layer_heights.size()) - 1, ny, nx, bands};
    py::dict d;
    d["grid"] = make_float_array(grid_shape, result.grid);
    // The direct and diffuse grids are added together, keyed on grid_direct alone being non-empty,
    // and both take the total grid's shape.
    if (!result.grid_direct.empty()) {
        d["grid_direct"] = make_float_array(grid_shape, result.grid_direct);
        d["grid_diffuse"] = make_float_array(grid_shape, result.grid_diffuse);
    }
    // Leaf tallies form rows of bands values, so 300 values with 3 bands give shape (100, 3). The
    // bands > 0 test keeps the row count from dividing by zero.
    if (per_leaf && !result.leaf.empty() && bands > 0) {
        d["leaf"] = make_float_array({static_cast<py::ssize_t>(result.leaf.size()) / bands, bands}, result.leaf);
    }
    if (!result.brf.empty()) {
        // One row per BRF direction, each holding bands values; the run's brf vector must hold
        // num_brf_dirs times bands floats.
        d["brf"] = make_float_array({num_brf_dirs, bands}, result.brf);
    }
    // Each remaining one-dimensional output is added only when the run filled it, so a missing key
    // means an empty tally.
    for (const auto& [key, values] : {std::pair<const char*, const std::vector<float>*>{"albedo", &result.albedo},
                                      {"terrain", &result.terrain},
                                      {"escaped", &result.escaped},
                                      {"incident", &result.incident}}) {
        if (!values->empty()) {
            d[key] = float_vector_to_array(*values);
        }
    }
    // Stored under the same "_execution" key that wrap_execution_envelope uses for its identity
    // dict.
    d["_execution"] = execution_identity_to_dict(result.identity);
    return d;
}

// Flux photon transport.
py::dict bind_optix_simulate_flux(Simulator& simulator, SceneManager& scene, std::int32_t nx, std::int32_t ny,
                                  std::int64_t num_photons, std::int32_t num_bands, float prob_sun,
                                  std::int32_t max_bounces, std::int32_t max_depth, std::int32_t rr_depth,
                                  bool decompose, py::object progress) {
    // Follows the forward binding's order: progress, band check, then parameters.
    // flux_result_to_dict receives num_bands and decompose to shape the result dict.
    Simulator::FluxParams params;
    params.progress = bind_optix_simulate_flux_progress(progress);
    check_photon_band_count(num_bands, scene.num_bands());
    params.nx = nx;
    params.ny = ny;
    params.num_photons = num_photons;
    params.prob_sun = prob_sun;
    params.max_bounces = max_bounces;
    params.max_depth = max_depth;
    params.rr_depth = rr_depth;
    params.decompose = decompose;
    return flux_result_to_dict(simulator.simulate_flux(scene, params), num_bands, decompose);
}

// Registers Simulator, whose constructor takes the context and a string and keeps the context
// alive. Methods starting with simulate or run_ are wrapped by guard_gpu_scene_changes, which
// reads the scene from the scene keyword or else the first positional argument, so every launch
// here lists scene first.
void register_simulator(py::module_& m) {
    py::class_<Simulator> cls(m, "Simulator");
    cls.def(py::init<OptiXContext&, const std::string&>(), py::keep_alive<1, 2>());
    cls.def("init", self_ref<Simulator>(&Simulator::init));
    // outputs defaults to a one-item tuple holding "radiance"; like every default here, it is
    // built once when the method is defined.
    cls.def("simulate", &bind_optix_simulate, py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
            py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
            py::arg("max_output_order") = 0);
    // layer_heights has no default even though parameters before it do, so every call must pass
    // it, by keyword or positionally after nx and ny.
    cls.def("simulate_forward", &bind_optix_simulate_forward, py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1,
            py::arg("layer_heights"), py::arg("num_photons") = std::int64_t{10000000}, py::arg("num_bands") = 1,
            py::arg("per_leaf") = false, py::arg("brf_directions") = py::array_t<float>(0),
            py::arg("num_brf_dirs") = 0, py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16,
            py::arg("terrain_instance_id") = -1, py::arg("track_incident") = false, py::arg("decompose") = false,
            py::arg("progress") = py::none());
    cls.def("simulate_flux", &bind_optix_simulate_flux, py::arg("scene"), py::arg("nx"), py::arg("ny"),
            py::arg("num_photons"), py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0,
            py::arg("max_depth") = 16, py::arg("rr_depth") = 3, py::arg("decompose") = false,
            py::arg("progress") = py::none());
    // sw_albedos defaults to None, which leaves the albedo pointer unset in
    // bind_optix_run_energy_balance.
    cls.def("run_energy_balance", &bind_optix_run_energy_balance,
            "Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length n_primitives. bot is "
            "empty when two_sided=False. sw_albedos: optional float32[n_primitives] for 2-bounce SW NEE.",
            py::arg("scene"), py::arg("band_type") = 0, py::arg("n_samples") = 64, py::arg("sun_irradiance") = 0.0f,
            py::arg("sky_diffuse_radiance") = 0.0f, py::arg("sky_lw_radiance") = 0.0f, py::arg("sun_dir_x") = 0.0f,
            py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true,
            py::arg("sw_albedos") = py::none());
    // The multiband energy balance, turbid leaf, lidar and microwave methods are added to the same
    // class by their own registration helpers.
    register_optix_energy_balance_multiband_method(cls);
    register_optix_turbid_leaf_rrt_method(cls);
    register_optix_lidar_method(cls);
    register_optix_microwave_methods(cls);
}

}  // namespace

// OptiXContext gets a default device of 0 and read-only queries, and it is registered before the
// two classes whose constructors take it.
void register_optix_classes(py::module_& m) {
    py::class_<OptiXContext>(m, "OptiXContext")
        .def(py::init<int>(), py::arg("device_id") = 0)
        .def("device_name", self_ref<OptiXContext>(&OptiXContext::device_name))
        .def("total_vram_mb", self_ref<OptiXContext>(&OptiXContext::total_vram_mb))
        .def("free_vram_mb", self_ref<OptiXContext>(&OptiXContext::free_vram_mb));
    register_scene_manager(m);
    register_simulator(m);
}

// Binds the process functions to the OptiX Simulator type. Each takes the simulator and a request,
// and the photosynthesis-dynamic and energy-balance ones also take a scene.
void register_optix_functions(py::module_& m) {
    m.def("solve_physiology_optix", &py_solve_physiology<Simulator>, py::arg("simulator"), py::arg("request"));
    m.def("execute_photosynthesis_process_static_optix", &py_execute_photosynthesis_process_static<Simulator>,
          py::arg("simulator"), py::arg("request"));
    m.def("execute_photosynthesis_process_dynamic_optix",
          &py_execute_photosynthesis_process_dynamic<Simulator, SceneManager>, py::arg("simulator"), py::arg("scene"),
          py::arg("request"));
    m.def("execute_energy_balance_process_optix", &py_execute_energy_balance_process<Simulator, SceneManager>,
          py::arg("simulator"), py::arg("scene"), py::arg("request"));
    m.def("finalize_sif_process_optix", &py_finalize_sif_process<Simulator>, py::arg("simulator"),
          py::arg("request"));
    m.def("assemble_sif_source_optix", &py_assemble_sif_source<Simulator>, py::arg("simulator"),
          py::arg("request"));
    // Turbid leaf sampling on the device.
    register_turbid_sampling_optix_functions(m);
    // device_info opens its own context, so it needs no existing OptiXContext object.
    m.def("device_info", &bind_device_info, py::arg("device_id") = 0);
}

}  // namespace vora
