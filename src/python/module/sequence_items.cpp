/*
 * Turns a caller's Python value into an owned tuple or dict, and puts "<key>: " before the error
 * text when a request key is given. The sequence paths check that the value is a sequence before
 * tuple() copies its items. The counted path also compares the reported length before any item is
 * read, and compares the copied items again afterwards. Mapping paths return a dict as it is and
 * copy any other collections.abc.Mapping. request_dict falls back to Python's dict() and re-raises
 * any failure with the key prefix, chained to the original error.
 */
#include "python/module/sequence_items.h"

#include <string>

namespace py = pybind11;

namespace vora {

namespace {

void check_sequence(const py::handle& value, const std::string& prefix) {
    if (!py::isinstance<py::sequence>(value)) {
        // tp_name is the Python class name of the value's type, so an int value gives "Object of
        // type 'int' is not an instance of 'sequence'".
        throw py::type_error(prefix + "Object of type '" + std::string(Py_TYPE(value.ptr())->tp_name) +
                             "' is not an instance of 'sequence'");
    }
}

py::tuple owned_items(const py::handle& value, const std::string& prefix) {
    check_sequence(value, prefix);
    // Building the tuple iterates the object once, so each item, even one made fresh on access, is
    // held by the tuple.
    return py::tuple(py::reinterpret_borrow<py::object>(value));
}

py::dict owned_mapping(const py::handle& value, const std::string& prefix, const char* what) {
    if (py::isinstance<py::dict>(value)) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    // collections.abc is imported only for values that are not a dict or dict subclass, which the
    // check above has already returned.
    if (!py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"))) {
        throw py::type_error(prefix + what + " must be a mapping");
    }
    return py::dict(py::reinterpret_borrow<py::object>(value));
}

}  // namespace

py::tuple sequence_items(const py::handle& value) { return owned_items(value, std::string()); }

py::tuple sequence_items(const py::handle& value, std::string_view key) {
    return owned_items(value, std::string(key) + ": ");
}

py::tuple sequence_items(const py::handle& value, std::string_view key, std::size_t count, const char* refusal) {
    const std::string prefix = std::string(key) + ": ";
    check_sequence(value, prefix);
    // The length is checked first so a value of the wrong size is refused without reading its
    // items; e.g. count 3 and a length of 4 raises `refusal` at once.
    const Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0) {
        PyErr_Clear();  // the items' own conversion raises
    } else if (static_cast<std::size_t>(length) != count) {
        throw py::value_error(refusal);
    }
    py::tuple items = owned_items(value, prefix);
    // This is checked again because iteration need not yield the reported number of items, and
    // when the length failed it has not been checked at all.
    if (items.size() != count) {
        throw py::value_error(refusal);
    }
    return items;
}

py::dict mapping_dict(const py::handle& value, const char* what) { return owned_mapping(value, std::string(), what); }

py::dict mapping_dict(const py::handle& value, std::string_view key, const char* what) {
    return owned_mapping(value, std::string(key) + ": ", what);
}

py::dict request_dict(const py::handle& value, std::string_view key) {
    if (py::isinstance<py::dict>(value)) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    try {
        // Any value dict() accepts passes, such as a list of key-value pairs.
        return py::dict(py::reinterpret_borrow<py::object>(value));
    } catch (py::error_already_set& error) {
        const std::string message =
            std::string(key) + ": expected a dict: " + py::str(error.value()).cast<std::string>();
        // raise_from sets a new error of the original type, with the original as its cause, and
        // leaves it pending; the throw then carries it out to pybind11.
        py::raise_from(error, error.type().ptr(), message.c_str());
        throw py::error_already_set();
    }
}

}  // namespace vora
