#include "python/module/request_values.h"

namespace py = pybind11;

namespace vora {

void throw_request_cast_error(std::string_view key, const char* expected, py::handle value) {
    throw py::cast_error(std::string(key) + ": expected " + expected + ", got " + Py_TYPE(value.ptr())->tp_name);
}

void throw_request_array_none(std::string_view key, const char* element) {
    throw py::type_error(std::string(key) + ": expected an array of " + element + ", got NoneType");
}

void rethrow_request_array_error(py::error_already_set& error, std::string_view key, const char* element) {
    const std::string message =
        std::string(key) + ": expected an array of " + element + ": " + py::str(error.value()).cast<std::string>();
    py::raise_from(error, error.type().ptr(), message.c_str());
    throw py::error_already_set();
}

}  // namespace vora
