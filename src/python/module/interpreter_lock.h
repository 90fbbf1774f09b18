#pragma once

// Native work without the interpreter lock, and Python calls from native code,
// on a thread that may outlive the interpreter (a daemon thread at exit).
// There, taking the lock back ends the thread by unwinding its stack
// (pthread_exit), which a C++ frame holding Python objects or worker threads
// cannot survive; such a thread instead stays parked until the process ends.

#include <pybind11/pybind11.h>

namespace vora {

// Takes the interpreter lock back for `state`, released by PyEval_SaveThread.
void retake_interpreter_lock(PyThreadState* state);

// Calls `callable(*args)`; a Python exception is thrown on as error_already_set.
pybind11::object call_python(pybind11::handle callable, const pybind11::tuple& args);

// Runs work() with the interpreter lock released and returns its result.
template <typename Work>
auto without_interpreter_lock(Work&& work) {
    PyThreadState* const state = PyEval_SaveThread();
    try {
        auto result = work();
        retake_interpreter_lock(state);
        return result;
    } catch (...) {
        retake_interpreter_lock(state);
        throw;
    }
}

}  // namespace vora
