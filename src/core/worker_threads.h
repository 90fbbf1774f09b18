#pragma once

// The one host launcher of the CPU renderers: each call starts its own worker
// threads and joins every one of them before it returns or rethrows.

#include <atomic>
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

// Items 0 .. count-1, handed out one at a time to whichever worker asks next.
class WorkItems {
public:
    explicit WorkItems(std::int64_t count) : count_(count) {}

    // The next item; false once every item has been handed out.
    bool next(std::int64_t& item) {
        // 64 bits: the workers' last requests run past count without wrapping around.
        item = next_.fetch_add(1, std::memory_order_relaxed);
        return item < count_;
    }

    bool next(std::int32_t& item) {
        std::int64_t wide = 0;
        const bool more = next(wide);
        item = static_cast<std::int32_t>(wide);
        return more;
    }

private:
    std::atomic<std::int64_t> next_{0};
    std::int64_t count_;
};

// Runs body(t) for t = 0 .. count-1 on count threads while the calling thread
// runs supervise() (skipped when a worker could not be started), then joins the
// workers in index order. The first exception of a worker, of starting one or
// of supervise is rethrown once every started worker has been joined;
// on_failure() runs after each caught exception so that the others can stop early.
template <typename Body, typename Supervise, typename OnFailure>
void run_worker_threads(std::int32_t count, Body&& body, Supervise&& supervise, OnFailure&& on_failure) {
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(count));
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto record = [&](std::exception_ptr error) {
        {
            std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = error;
            }
        }
        on_failure();
    };
    bool started = true;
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
        started = false;
        record(std::current_exception());
    }
    if (started) {
        try {
            supervise();
        } catch (...) {
            record(std::current_exception());
        }
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

template <typename Body>
void run_worker_threads(std::int32_t count, Body&& body) {
    run_worker_threads(count, body, [] {}, [] {});
}

}  // namespace vora::embree
