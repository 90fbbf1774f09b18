#pragma once

// Stopping a long native call on request (Ctrl-C). The Python module installs
// a check that throws when the user has asked to stop; long loops call
// check_interrupt() on the thread that made the call, between batches and
// while their workers run, so that the call ends within a fraction of a second.
// The check does nothing on other threads, so workers never call it.

#include <atomic>
#include <chrono>
#include <exception>

namespace vora {

// What an installed check throws: the caller's request to stop, carried out
// of native code to the binding that turns it back into the caller's error.
class InterruptedCall : public std::exception {
public:
    const char* what() const noexcept override { return "the call was interrupted"; }
};

using InterruptCheck = void (*)();

// Exported, so that the module and the GPU host layer's library share one.
[[gnu::visibility("default")]] inline std::atomic<InterruptCheck> installed_interrupt_check{nullptr};

// How often a thread waiting for its workers asks whether to stop.
inline constexpr std::chrono::milliseconds interrupt_poll_interval{100};

// Throws (an InterruptedCall) when the caller has asked to stop.
inline void check_interrupt() {
    if (const InterruptCheck check = installed_interrupt_check.load(std::memory_order_acquire)) {
        check();
    }
}

}  // namespace vora
