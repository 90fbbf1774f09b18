#pragma once

// The one host launcher of the CPU renderers: each call starts its own worker
// threads and joins every one of them before it returns or rethrows.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/interrupt.h"

namespace vora::embree {

// The stop flag of the call whose worker runs on this thread: once a failure
// or an interrupt has set it, WorkItems hands out nothing more.
inline thread_local const std::atomic<bool>* worker_stop_flag = nullptr;

// Whether the call whose worker runs on this thread has stopped.
inline bool worker_stopped() {
    return worker_stop_flag != nullptr && worker_stop_flag->load(std::memory_order_relaxed);
}

// Steps of one long item (samples of a face, rays of a sample) between two
// looks at the stop flag: a fixed count, so that an interrupt ends the call
// within a piece while the item's sums keep their order.
inline constexpr std::int64_t steps_per_stop_check = 256;

// True at the first step of each piece once the call has stopped: the worker
// leaves the item unfinished, and the call's results are not read.
inline bool worker_stopped_at(std::int64_t step) {
    return step % steps_per_stop_check == 0 && worker_stopped();
}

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

    // The next item; false once every item has been handed out or the call stops.
    bool next(std::int64_t& item) {
        if (worker_stopped()) {
            return false;
        }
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
// runs supervise() (skipped when a worker could not be started), then waits for
// the workers, asking every interrupt_poll_interval whether to stop
// (check_interrupt), and joins them in index order. The first exception of a
// worker, of starting one, of supervise or of the check is rethrown once every
// started worker has been joined; after each caught exception the workers'
// WorkItems hand out nothing more and on_failure() runs, so that the others can
// stop early.
template <typename Body, typename Supervise, typename OnFailure>
void run_worker_threads(std::int32_t count, Body&& body, Supervise&& supervise, OnFailure&& on_failure) {
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(count));
    std::exception_ptr failure;
    std::mutex failure_mutex;
    std::atomic<bool> stop{false};
    std::condition_variable worker_done;
    std::size_t running = 0;
    auto record = [&](std::exception_ptr error) {
        {
            std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = error;
            }
        }
        stop.store(true, std::memory_order_relaxed);
        on_failure();
    };
    bool started = true;
    try {
        for (std::int32_t t = 0; t < count; ++t) {
            {
                std::lock_guard lock(failure_mutex);
                ++running;
            }
            try {
                workers.emplace_back([&, t] {
                    worker_stop_flag = &stop;
                    try {
                        body(t);
                    } catch (...) {
                        record(std::current_exception());
                    }
                    std::lock_guard lock(failure_mutex);
                    --running;
                    worker_done.notify_all();
                });
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                --running;
                throw;
            }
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
    for (;;) {
        {
            std::unique_lock lock(failure_mutex);
            if (worker_done.wait_for(lock, interrupt_poll_interval, [&] { return running == 0; }) || failure) {
                break;
            }
        }
        try {
            check_interrupt();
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
