/*
 * Builds the whole Python module. The turbid and joint thermo-physiology workflows are registered
 * first, then the docstring, version and microwave evaluators. The Vulkan, OptiX and Embree blocks
 * follow, each after its HAS_ flag is set true. Last comes the guard that refuses GPU scene
 * changes during renders.
 */
#include "python/module/define_module.h"

#include "python/module/cpu_module_functions.h"
#include "python/scene/mesh_generators.h"

namespace py = pybind11;

namespace vora {

void define_module(py::module_& m) {
    // Installed first, so the bindings registered after it can use the interrupt check.
    install_interrupt_check();
    register_turbid_domain_api(m);
    register_turbid_state_bindings(m);
    register_turbid_field_bindings(m);
    register_turbid_process_bindings(m);
    register_joint_thermo_physiology(m);

    m.attr("__doc__") = "VORA - multi-backend 3D Radiative Transfer Model";
    m.attr("__version__") = VORA_VERSION_STRING;
    register_microwave_evaluators(m);

    // All three backends are always compiled in; nothing here probes devices.
    m.attr("HAS_VULKAN") = true;
    register_vulkan_api(m);
    m.attr("HAS_OPTIX") = true;
    register_optix_classes(m);
    register_optix_functions(m);
    register_mesh_generators(m);
    m.attr("HAS_EMBREE") = true;
    register_embree_scene_class(m);
    register_cpu_module_functions(m);
    guard_gpu_scene_changes(m);
}

}  // namespace vora
