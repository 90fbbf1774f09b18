#pragma once

// Array arguments with a forced cast: when NumPy cannot make the converted
// array for lack of memory (a C-ordered copy of a broadcast view, say), its
// MemoryError reaches the caller instead of failing the overload match, which
// would read as "incompatible function arguments"; and a view that needs no
// conversion is copied, since caller code may free its base before the
// binding reads it. Every source of the module and of its test hooks
// includes this header first (a compiler option), so that all of them use
// this one caster.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

namespace pybind11::detail {

template <typename T, int ExtraFlags>
struct memory_reporting_array_caster {
    using type = array_t<T, ExtraFlags>;

    bool load(handle src, bool convert) {
        if (!convert && !type::check_(src)) {
            return false;
        }
        PyObject* converted = npy_api::get().PyArray_FromAny_(src.ptr(), dtype::of<T>().release().ptr(), 0, 0,
                                                              npy_api::NPY_ARRAY_ENSUREARRAY_ | ExtraFlags, nullptr);
        if (converted == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
                throw error_already_set();
            }
            PyErr_Clear();
            return false;
        }
        // A view NumPy passed through: the caller's code that runs before the binding (a later argument's
        // conversion) may resize its base and free the storage, so it is copied now.
        if ((detail::array_proxy(converted)->flags & npy_api::NPY_ARRAY_OWNDATA_) == 0) {
            PyObject* copy = npy_api::get().PyArray_NewCopy_(converted, -1 /* any order */);
            Py_DECREF(converted);
            if (copy == nullptr) {
                throw error_already_set();
            }
            converted = copy;
        }
        value = reinterpret_steal<type>(converted);
        return true;
    }

    static handle cast(const handle& src, return_value_policy /*policy*/, handle /*parent*/) {
        return src.inc_ref();
    }

    PYBIND11_TYPE_CASTER(type, handle_type_name<type>::name);
};

template <typename T>
struct pyobject_caster<array_t<T, array::c_style | array::forcecast>>
    : memory_reporting_array_caster<T, array::c_style | array::forcecast> {};

template <typename T>
struct pyobject_caster<array_t<T, array::forcecast>> : memory_reporting_array_caster<T, array::forcecast> {};

}  // namespace pybind11::detail

namespace vora {

// Whether an array's elements still lie in storage that its owner holds. A view keeps the pointer it was
// made with: when its base array is resized (resize(..., refcheck=False)), the view points into the freed
// block. The owner is the first array up the chain of bases that owns its data, looked for through memory
// views; another exporter (bytes, a mapped file) holds its storage while the view refers to it.
inline bool storage_held(const pybind11::array& array) {
    const auto bounds = [](const pybind11::array& a, std::uintptr_t& low, std::uintptr_t& high) {
        low = high = reinterpret_cast<std::uintptr_t>(pybind11::detail::array_proxy(a.ptr())->data);
        for (pybind11::ssize_t axis = 0; axis < a.ndim(); ++axis) {
            if (a.shape(axis) == 0) {
                return false;
            }
            const auto reach = static_cast<std::intptr_t>(a.strides(axis)) * (a.shape(axis) - 1);
            if (reach < 0) {
                low -= static_cast<std::uintptr_t>(-reach);
            } else {
                high += static_cast<std::uintptr_t>(reach);
            }
        }
        high += static_cast<std::uintptr_t>(a.itemsize());
        return true;
    };
    std::uintptr_t low = 0, high = 0;
    if (array.owndata() || !bounds(array, low, high)) {
        return true;
    }
    pybind11::object holder = array.base();
    while (holder) {
        if (pybind11::isinstance<pybind11::array>(holder)) {
            const auto owner = pybind11::reinterpret_borrow<pybind11::array>(holder);
            if (owner.owndata()) {
                std::uintptr_t owner_low = 0, owner_high = 0;
                return bounds(owner, owner_low, owner_high) && owner_low <= low && high <= owner_high;
            }
            holder = owner.base();
        } else if (PyMemoryView_Check(holder.ptr())) {
            holder = pybind11::reinterpret_borrow<pybind11::object>(PyMemoryView_GET_BUFFER(holder.ptr())->obj);
        } else {
            return true;
        }
    }
    return true;
}

// An array argument read in two steps, so that a binding checks its shape
// against the other arguments before anything is copied: the shape of the
// caller's own array first, then its values, converted with a forced cast to
// C order by values(). Both are read from the array as it is when the binding
// runs, once every argument has been converted: a later argument's conversion
// that resizes or frees it shows as the shape it left, never as a stale
// pointer, and a view whose base it resized away is refused. Bindings take
// the values right after their checks, with no caller code between. A list or
// another sequence is converted at once, as are arrays of other than numbers.
template <typename T>
class ArrayArgument {
public:
    using Array = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

    ArrayArgument() = default;
    explicit ArrayArgument(pybind11::array source) : source_(std::move(source)) {}

    pybind11::ssize_t ndim() const { return current().ndim(); }
    pybind11::ssize_t shape(pybind11::ssize_t axis) const { return current().shape(axis); }
    pybind11::ssize_t size() const { return current().size(); }
    // The binding library's error for an array of another rank (ValueError).
    void check_rank(pybind11::ssize_t dims) const {
        if (ndim() != dims) {
            throw std::domain_error("array has incorrect number of dimensions: " + std::to_string(ndim()) +
                                    "; expected " + std::to_string(dims));
        }
    }

    // The converted values (a MemoryError when NumPy cannot make them).
    const Array& values() const {
        if (!values_) {
            if (!storage_held(source_)) {
                throw std::domain_error("an array argument is a view whose base array was resized while the "
                                        "call's arguments were converted");
            }
            values_ = Array(pybind11::reinterpret_borrow<pybind11::object>(source_));
        }
        return values_;
    }
    const T* data() const { return values().data(); }

private:
    // The converted values once taken, so that shape and data agree.
    const pybind11::array& current() const {
        if (values_) {
            return values_;
        }
        return source_;
    }

    pybind11::array source_;
    mutable Array values_ = pybind11::reinterpret_steal<Array>(pybind11::handle());
};

}  // namespace vora

namespace pybind11::detail {

template <typename T>
struct type_caster<vora::ArrayArgument<T>> {
    using Array = typename vora::ArrayArgument<T>::Array;

    bool load(handle src, bool convert) {
        if (!convert && !Array::check_(src)) {
            return false;
        }
        if (array::check_(src)) {
            const array given = reinterpret_borrow<array>(src);
            const char kind = given.dtype().kind();
            if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
                // The caller's array itself: its shape and storage are read when the binding runs.
                value = vora::ArrayArgument<T>(given);
                return true;
            }
        }
        make_caster<Array> converted;
        if (!converted.load(src, convert)) {
            return false;
        }
        value = vora::ArrayArgument<T>(cast_op<Array&&>(std::move(converted)));
        return true;
    }

    PYBIND11_TYPE_CASTER(vora::ArrayArgument<T>, handle_type_name<Array>::name);
};

}  // namespace pybind11::detail
