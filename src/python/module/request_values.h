#pragma once

// Values of request dicts converted to native types. A value that does not
// convert raises an error that names its key and the type expected: a scalar
// the binding library's cast error (RuntimeError), an array NumPy's own error
// type with the key and element type before NumPy's text.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/module/numpy_helpers.h"

namespace vora {

template <typename T>
constexpr const char* request_type_name() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::string>) return "str";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) return "a sequence of uint64";
    else static_assert(sizeof(T) == 0, "no request type name");
}

// RuntimeError "<key>: expected <type>, got <the value's type>".
[[noreturn]] void throw_request_cast_error(std::string_view key, const char* expected, pybind11::handle value);

// The pending NumPy conversion error again, its text after "<key>: expected an array of <type>: ".
[[noreturn]] void rethrow_request_array_error(pybind11::error_already_set& error, std::string_view key,
                                              const char* element);

// Request arrays whose shape was read but whose values were not yet
// converted see the caller's storage, which caller code (a later value's
// conversion, a scalar's __bool__) could free or resize: every read that may
// run caller code first converts them all. A conversion that fails there
// raises nothing until the array's own values are used.
class PendingRequestArray {
public:
    virtual ~PendingRequestArray() = default;
    virtual void convert() = 0;
};
void add_pending_request_array(std::weak_ptr<PendingRequestArray> array);
void convert_pending_request_arrays();

// `value`, the request's entry under `key`, as T.
// Whether reading the value runs no caller code: a bool, int, float or str of
// their own types, or a scalar of NumPy's own types; the test itself runs none.
bool request_value_is_plain(pybind11::handle value);

template <typename T>
T request_value_as(pybind11::handle value, std::string_view key) {
    if (!request_value_is_plain(value)) {
        convert_pending_request_arrays();
    }
    try {
        return value.cast<T>();
    } catch (const pybind11::cast_error&) {
        throw_request_cast_error(key, request_type_name<T>(), value);
    }
}

// request[key]; a missing key raises the dict lookup's KeyError. A lookup
// that may run caller code (a dict subclass's __getitem__ or __missing__, a
// key of another type than str comparing itself) first converts every
// pending request array.
pybind11::object request_item(const pybind11::dict& request, const char* key);
// Whether the request holds `key`, with the same care as request_item.
bool request_contains(const pybind11::dict& request, const char* key);

template <typename T>
T request_value(const pybind11::dict& request, const char* key) {
    return request_value_as<T>(request_item(request, key), key);
}

// TypeError "<key>: expected an array of <type>, got NoneType" (NumPy would read None as NaN).
[[noreturn]] void throw_request_array_none(std::string_view key, const char* element);

// The value as a C-contiguous array of T, converted with a forced cast, held
// by the call alone (owned_array); None is refused.
template <typename T>
pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast> request_value_array(
    pybind11::handle value, std::string_view key) {
    if (value.is_none()) {
        throw_request_array_none(key, request_type_name<T>());
    }
    try {
        return owned_array(pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>(
                               pybind11::reinterpret_borrow<pybind11::object>(value)),
                           value);
    } catch (pybind11::error_already_set& error) {
        rethrow_request_array_error(error, key, request_type_name<T>());
    }
}

// A NumPy array of numbers, a memoryview or a NumPy scalar as an array of its
// own over the value's storage (no copy, a shape the caller cannot change), or
// a null array for any other value, whose conversion may run caller code.
// TypeError "<key> must be real, not complex".
pybind11::array request_array_source(pybind11::handle value, std::string_view key);

// Whether NumPy converts the value without caller code: a plain value
// (request_value_is_plain), or a list or tuple of their own types holding
// such values or such lists.
bool request_items_are_plain(pybind11::handle value);

std::string request_shape_text(const pybind11::array& array);

// The array under a request key, read in two steps so that its shape is
// checked before anything is copied: the shape of the value's own storage
// first (a list or number is converted at once), the values, converted with a
// forced cast and held by the call alone, on first use or before caller code
// may run. None and complex values are refused by key.
template <typename T>
class RequestArray {
public:
    using Array = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

    RequestArray() = default;
    RequestArray(pybind11::handle value, std::string_view key) : state_(std::make_shared<State>()) {
        state_->key = key;
        if (value.is_none()) {
            throw_request_array_none(key, request_type_name<T>());
        }
        state_->source = request_array_source(value, key);
        if (!state_->source) {
            if (!request_items_are_plain(value)) {
                convert_pending_request_arrays();
            }
            state_->array = request_value_array<T>(value, key);
            state_->source = state_->array;
            state_->converted = true;
        } else {
            add_pending_request_array(state_);
        }
    }

    const std::string& key() const { return state_->key; }
    pybind11::ssize_t ndim() const { return state_->source.ndim(); }
    pybind11::ssize_t shape(pybind11::ssize_t axis) const { return state_->source.shape(axis); }
    pybind11::ssize_t size() const { return state_->source.size(); }
    std::uint64_t count() const { return static_cast<std::uint64_t>(state_->source.size()); }
    // The shape as NumPy prints it: "(3, 2)", "(12,)".
    std::string shape_text() const { return request_shape_text(state_->source); }

    // The converted values; the shape stays the one read.
    const Array& array() {
        state_->use();
        return state_->array;
    }
    const T* data() { return array().data(); }
    std::vector<T> vector() { return std::vector<T>(data(), data() + size()); }
    // The values will not be read: they are never converted.
    void leave_unconverted() { state_->converted = true; }

private:
    struct State : PendingRequestArray {
        std::string key;
        pybind11::array source = pybind11::reinterpret_steal<pybind11::array>(pybind11::handle());
        Array array = pybind11::reinterpret_steal<Array>(pybind11::handle());
        bool converted = false;
        // A conversion that failed before caller code of another value ran:
        // raised, naming this key, where the values are first used.
        std::optional<pybind11::error_already_set> error;

        void convert() override {
            if (converted) {
                return;
            }
            converted = true;
            try {
                array = owned_array(Array(pybind11::reinterpret_borrow<pybind11::object>(source)), source);
            } catch (pybind11::error_already_set& failed) {
                error = std::move(failed);
            }
        }

        void use() {
            convert();
            if (error) {
                pybind11::error_already_set failed = std::move(*error);
                error.reset();
                rethrow_request_array_error(failed, key, request_type_name<T>());
            }
        }
    };
    std::shared_ptr<State> state_;
};

// The array of a value whose shape `holds`, its values not yet converted (a
// parser converts them once the lengths that depend on its count are
// checked, with convert_request_array), or nothing when it is None or has
// another shape, for parsers with a refusal of their own; a MemoryError and a
// complex value are raised.
template <typename T, typename Holds>
std::optional<RequestArray<T>> request_shape_if(pybind11::handle value, std::string_view key, Holds&& holds) {
    if (value.is_none()) {
        return std::nullopt;
    }
    try {
        RequestArray<T> array(value, key);
        if (!holds(static_cast<const RequestArray<T>&>(array))) {
            return std::nullopt;
        }
        return array;
    } catch (pybind11::error_already_set& error) {
        if (error.matches(PyExc_MemoryError)) {
            throw;
        }
        return std::nullopt;
    }
}

// Whether the values of an array read by request_shape_if convert; a
// MemoryError is raised.
template <typename T>
bool convert_request_array(RequestArray<T>& array) {
    try {
        array.array();
        return true;
    } catch (pybind11::error_already_set& error) {
        if (error.matches(PyExc_MemoryError)) {
            throw;
        }
        return false;
    }
}

// The converted array of a value whose shape `holds`, or nothing when it is
// None, does not convert or has another shape (request_shape_if). The shape
// is checked before anything is copied.
template <typename T, typename Holds>
std::optional<RequestArray<T>> request_array_if(pybind11::handle value, std::string_view key, Holds&& holds) {
    std::optional<RequestArray<T>> array = request_shape_if<T>(value, key, std::forward<Holds>(holds));
    if (array && !convert_request_array(*array)) {
        return std::nullopt;
    }
    return array;
}

}  // namespace vora
