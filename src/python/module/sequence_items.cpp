#include "python/module/sequence_items.h"

#include <string>

namespace py = pybind11;

namespace vora {

py::tuple sequence_items(const py::handle& value) {
    if (!py::isinstance<py::sequence>(value)) {
        throw py::type_error("Object of type '" + std::string(Py_TYPE(value.ptr())->tp_name) +
                             "' is not an instance of 'sequence'");
    }
    return py::tuple(py::reinterpret_borrow<py::object>(value));
}

py::dict mapping_dict(const py::handle& value, const char* what) {
    if (py::isinstance<py::dict>(value)) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    if (!py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"))) {
        throw py::type_error(std::string(what) + " must be a mapping");
    }
    return py::dict(py::reinterpret_borrow<py::object>(value));
}

}  // namespace vora
