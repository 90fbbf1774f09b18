#include <string>

#include <pybind11/pybind11.h>

#include "module/define_module.h"
#include "optix/optix_context.h"

namespace py = pybind11;

namespace vora {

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

void register_optix_classes(py::module_& m) {
    py::class_<OptiXContext>(m, "OptiXContext")
        .def(py::init<int>(), py::arg("device_id") = 0)
        .def("device_name", &OptiXContext::device_name)
        .def("total_vram_mb", &OptiXContext::total_vram_mb)
        .def("free_vram_mb", &OptiXContext::free_vram_mb);
}

void register_optix_functions(py::module_& m) { m.def("device_info", &bind_device_info, py::arg("device_id") = 0); }

}  // namespace vora
