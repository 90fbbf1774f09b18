/*
 * Registers the CPU leaf-process functions on the Python module. Each one instantiates a shared
 * binding template with the Embree scene manager, so that scene is the manager the template parses
 * against and executes on.
 */
#include "cpu/embree_scene_manager.h"
#include "python/module/cpu_module_functions.h"
#include "python/process/energy_balance_process_bindings.h"
#include "python/process/photosynthesis_dynamic_bindings.h"
#include "python/process/photosynthesis_static_bindings.h"
#include "python/process/physiology_bindings.h"
#include "python/process/sif_process_bindings.h"
#include "python/process/sif_source_assembly_bindings.h"

namespace py = pybind11;

namespace vora {

// Every function name ends in _cpu and takes the scene and then the request, both also accepted as
// keyword arguments.
void register_leaf_process_cpu_functions(py::module_& m) {
    using embree::EmbreeSceneManager;
    m.def("solve_physiology_cpu", &py_solve_physiology<EmbreeSceneManager>, py::arg("scene"), py::arg("request"));
    m.def("execute_photosynthesis_process_static_cpu", &py_execute_photosynthesis_process_static<EmbreeSceneManager>,
          py::arg("scene"), py::arg("request"));
    m.def("execute_photosynthesis_process_dynamic_cpu",
          &py_execute_photosynthesis_process_dynamic<EmbreeSceneManager>, py::arg("scene"), py::arg("request"));
    m.def("execute_energy_balance_process_cpu", &py_execute_energy_balance_process<EmbreeSceneManager>,
          py::arg("scene"), py::arg("request"));
    m.def("finalize_sif_process_cpu", &py_finalize_sif_process<EmbreeSceneManager>, py::arg("scene"),
          py::arg("request"));
    m.def("assemble_sif_source_cpu", &py_assemble_sif_source<EmbreeSceneManager>, py::arg("scene"),
          py::arg("request"));
}

}  // namespace vora
