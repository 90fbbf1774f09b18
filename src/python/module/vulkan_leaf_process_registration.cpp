// Module functions of the leaf processes on the Vulkan backend: the shared
// binding bodies instantiated for the Vulkan scene manager.

#include "python/process/energy_balance_process_bindings.h"
#include "python/process/photosynthesis_dynamic_bindings.h"
#include "python/process/photosynthesis_static_bindings.h"
#include "python/process/physiology_bindings.h"
#include "python/process/sif_process_bindings.h"
#include "python/process/sif_source_assembly_bindings.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vora {

// Each function takes a scene and a request dict by keyword, and forwards both to the shared
// template body instantiated for VulkanSceneManager.
void register_vulkan_leaf_process_functions(py::module_& m) {
    using vulkan::VulkanSceneManager;
    m.def("solve_physiology_vulkan", &py_solve_physiology<VulkanSceneManager>, py::arg("scene"), py::arg("request"));
    m.def("execute_photosynthesis_process_static_vulkan",
          &py_execute_photosynthesis_process_static<VulkanSceneManager>, py::arg("scene"), py::arg("request"));
    m.def("execute_photosynthesis_process_dynamic_vulkan",
          &py_execute_photosynthesis_process_dynamic<VulkanSceneManager>, py::arg("scene"), py::arg("request"));
    // The manager overload runs here, so the request's element count is checked against
    // scene.n_primitives() and the view is validated before the process runs on the scene.
    m.def("execute_energy_balance_process_vulkan", &py_execute_energy_balance_process<VulkanSceneManager>,
          py::arg("scene"), py::arg("request"));
    m.def("finalize_sif_process_vulkan", &py_finalize_sif_process<VulkanSceneManager>, py::arg("scene"),
          py::arg("request"));
    m.def("assemble_sif_source_vulkan", &py_assemble_sif_source<VulkanSceneManager>, py::arg("scene"),
          py::arg("request"));
}

}  // namespace vora
