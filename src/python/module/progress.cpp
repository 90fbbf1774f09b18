#include "python/module/progress.h"

#include "python/module/interpreter_lock.h"

namespace py = pybind11;

namespace vora {
namespace {

void report(py::handle progress, std::int64_t done, std::int64_t total, float elapsed_ms) {
    call_python(progress, py::make_tuple(done, total, static_cast<double>(elapsed_ms)));
}

}  // namespace

ProgressCallback direct_progress_bridge(py::handle progress) {
    if (progress.is_none()) {
        return {};
    }
    return [progress](std::int64_t done, std::int64_t total, float elapsed_ms) {
        report(progress, done, total, elapsed_ms);
    };
}

ProgressCallback lock_taking_progress_bridge(py::handle progress) {
    if (progress.is_none()) {
        return {};
    }
    return [progress](std::int64_t done, std::int64_t total, float elapsed_ms) {
        py::gil_scoped_acquire lock;
        report(progress, done, total, elapsed_ms);
    };
}

}  // namespace vora
