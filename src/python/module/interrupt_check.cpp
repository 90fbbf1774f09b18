#include <utility>

#include "core/interrupt.h"
#include "python/module/define_module.h"

namespace py = pybind11;

namespace vora {
namespace {

// The error a Python signal handler raised (KeyboardInterrupt for Ctrl-C),
// carried out of native code as an InterruptedCall.
class SignalHandlerError : public InterruptedCall {
public:
    explicit SignalHandlerError(py::error_already_set error) : error_(std::move(error)) {}

    void restore() const {
        py::error_already_set error = error_;
        error.restore();
    }

private:
    py::error_already_set error_;
};

// Runs the handlers of pending signals on the thread that holds the
// interpreter lock (Python runs them on its main thread only); workers never
// hold the lock, so they pass.
void raise_pending_signal() {
    if (PyGILState_Check() == 0 || PyErr_CheckSignals() == 0) {
        return;
    }
    throw SignalHandlerError(py::error_already_set());
}

}  // namespace

void install_interrupt_check() {
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        } catch (const SignalHandlerError& error) {
            error.restore();
        }
    });
    installed_interrupt_check.store(&raise_pending_signal, std::memory_order_release);
}

}  // namespace vora
