#pragma once

// Array arguments with a forced cast: when NumPy cannot make the converted
// array for lack of memory (a C-ordered copy of a broadcast view, say), its
// MemoryError reaches the caller instead of failing the overload match, which
// would read as "incompatible function arguments". Every source of the module
// and of its test hooks includes this header first (a compiler option), so
// that all of them use this one caster.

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
