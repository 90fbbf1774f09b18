#pragma once

// Worker threads of the CPU renderers: each call starts its own workers and
// joins every one of them before it returns or rethrows.

#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vora::embree {

// Below 1: one worker per hardware thread, at least one.
inline std::int32_t resolve_worker_count(std::int32_t requested) {
    if (requested >= 1) {
        return requested;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<std::int32_t>(hardware);
}

// Runs body(t) for t = 0 .. count-1 on count threads and joins them in index
// order. The first exception of a worker, or of starting one, is rethrown
// after every started worker has been joined.
template <typename Body>
void run_worker_threads(std::int32_t count, Body&& body) {
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(count));
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto record = [&](std::exception_ptr error) {
        std::lock_guard lock(failure_mutex);
        if (!failure) {
            failure = error;
        }
    };
    try {
        for (std::int32_t t = 0; t < count; ++t) {
            workers.emplace_back([&, t] {
                try {
                    body(t);
                } catch (...) {
                    record(std::current_exception());
                }
            });
        }
    } catch (...) {
        record(std::current_exception());
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace vora::embree
