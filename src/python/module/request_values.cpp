#include "python/module/request_values.h"

#include <memory>
#include <string>
#include <vector>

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
    // NumPy's own MemoryError subclass takes the shape and type, not a text.
    PyObject* type = error.matches(PyExc_MemoryError) ? PyExc_MemoryError : error.type().ptr();
    py::raise_from(error, type, message.c_str());
    throw py::error_already_set();
}

namespace {

// Under the interpreter lock.
std::vector<std::weak_ptr<PendingRequestArray>>& pending_request_arrays() {
    static auto* arrays = new std::vector<std::weak_ptr<PendingRequestArray>>();
    return *arrays;
}

}  // namespace

void add_pending_request_array(std::weak_ptr<PendingRequestArray> array) {
    auto& arrays = pending_request_arrays();
    std::erase_if(arrays, [](const std::weak_ptr<PendingRequestArray>& a) { return a.expired(); });
    arrays.push_back(std::move(array));
}

void convert_pending_request_arrays() {
    // Converting numbers runs no caller code, so none is added meanwhile.
    std::vector<std::weak_ptr<PendingRequestArray>> arrays;
    arrays.swap(pending_request_arrays());
    for (const auto& pending : arrays) {
        if (const auto array = pending.lock()) {
            array->convert();
        }
    }
}

namespace {

// A dict subclass's lookup, or a key of another type than str comparing
// itself with the key looked up, may run caller code.
void convert_pending_before_lookup(const py::dict& request) {
    bool plain = PyDict_CheckExact(request.ptr()) != 0;
    for (auto it = request.begin(); plain && it != request.end(); ++it) {
        plain = PyUnicode_CheckExact(it->first.ptr()) != 0;
    }
    if (!plain) {
        convert_pending_request_arrays();
    }
}

// An instance of one of NumPy's own scalar types, told by its type alone: an
// isinstance test would read the value's __class__, which caller code may
// define, and a Python subclass (a heap type) may define its conversions.
bool is_numpy_own_scalar(py::handle value) {
    static PyTypeObject* const generic =
        reinterpret_cast<PyTypeObject*>(py::dtype::of<bool>().attr("type").ptr())->tp_base;
    PyTypeObject* const type = Py_TYPE(value.ptr());
    return PyType_IsSubtype(type, generic) != 0 && !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
}

// NumPy's most dimensions: a deeper nesting (or a list holding itself) is refused by NumPy.
constexpr int numpy_max_dimensions = 64;

bool items_are_plain(PyObject* value, int depth) {
    if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) {
        return request_value_is_plain(value);
    }
    if (depth >= numpy_max_dimensions) {
        return false;
    }
    PyObject** const items = PySequence_Fast_ITEMS(value);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
        if (!items_are_plain(items[i], depth + 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

py::object request_item(const py::dict& request, const char* key) {
    convert_pending_before_lookup(request);
    return request[key];
}

bool request_contains(const py::dict& request, const char* key) {
    convert_pending_before_lookup(request);
    return request.contains(key);
}

bool request_value_is_plain(py::handle value) {
    PyObject* object = value.ptr();
    return PyBool_Check(object) || PyLong_CheckExact(object) || PyFloat_CheckExact(object) ||
           PyUnicode_CheckExact(object) || is_numpy_own_scalar(value);
}

bool request_items_are_plain(py::handle value) { return items_are_plain(value.ptr(), 0); }

py::array request_array_source(py::handle value, std::string_view key) {
    const auto none = [] { return py::reinterpret_steal<py::array>(py::handle()); };
    // An exact array's view and the array of a memoryview or NumPy scalar are
    // made without caller code; a subclass's view may run some.
    const bool exact = Py_TYPE(value.ptr()) == py::detail::npy_api::get().PyArray_Type_ ||
                       PyMemoryView_Check(value.ptr()) || is_numpy_own_scalar(value);
    if (!exact && !py::isinstance<py::array>(value)) {
        return none();
    }
    if (!exact) {
        convert_pending_request_arrays();
    }
    py::array source = py::array::ensure(value);
    if (!source) {
        PyErr_Clear();
        return none();
    }
    if (source.dtype().kind() == 'c') {
        throw py::type_error(std::string(key) + " must be real, not complex");
    }
    if (source.dtype().kind() == 'O') {
        return none();  // its items convert by caller code
    }
    if (source.ptr() == value.ptr()) {
        source = py::reinterpret_steal<py::array>(source.attr("view")().release());
    }
    return source;
}

std::string request_shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        text += std::to_string(array.shape(axis)) + (array.ndim() == 1 ? "," : axis + 1 < array.ndim() ? ", " : "");
    }
    return text + ")";
}

}  // namespace vora
