#include "python/module/interpreter_lock.h"

#include <cxxabi.h>

#include <chrono>
#include <thread>

namespace py = pybind11;

namespace vora {
namespace {

// The interpreter has shut down under this thread: it stays here, inside the
// handler of the unwinding that would end it, until the process exits.
[[noreturn]] void park_until_the_process_exits() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

void retake_interpreter_lock(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_until_the_process_exits();
    }
}

py::object call_python(py::handle callable, const py::tuple& args) {
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(callable.ptr(), args.ptr(), nullptr);
    } catch (abi::__forced_unwind&) {
        park_until_the_process_exits();
    }
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace vora
