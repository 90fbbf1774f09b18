/*
 * Turns a binding's `progress` argument into a native ProgressCallback, which is empty for None,
 * after checking that it is callable. Both bridges pass done, total and elapsed milliseconds,
 * widened to double, as three arguments; they differ only in whether each report takes the
 * interpreter lock first.
 */
#include "python/module/progress.h"

#include <string>

#include "python/module/interpreter_lock.h"

namespace py = pybind11;

namespace vora {
namespace {

void report(py::handle progress, std::int64_t done, std::int64_t total, float elapsed_ms) {
    call_python(progress, py::make_tuple(done, total, static_cast<double>(elapsed_ms)));
}

// True when `progress` asks for reports; TypeError when it is neither a callable nor None.
bool reports_wanted(py::handle progress) {
    if (progress.is_none()) {
        return false;
    }
    if (PyCallable_Check(progress.ptr()) == 0) {
        throw py::type_error("progress must be a callable or None, not " +
                             std::string(Py_TYPE(progress.ptr())->tp_name));
    }
    return true;
}

}  // namespace

ProgressCallback direct_progress_bridge(py::handle progress) {
    if (!reports_wanted(progress)) {
        return {};
    }
    // Captures only the handle and takes no reference, so the object must outlive every report.
    return [progress](std::int64_t done, std::int64_t total, float elapsed_ms) {
        report(progress, done, total, elapsed_ms);
    };
}

ProgressCallback lock_taking_progress_bridge(py::handle progress) {
    if (!reports_wanted(progress)) {
        return {};
    }
    return [progress](std::int64_t done, std::int64_t total, float elapsed_ms) {
        // Held until report returns.
        py::gil_scoped_acquire lock;
        report(progress, done, total, elapsed_ms);
    };
}

}  // namespace vora
