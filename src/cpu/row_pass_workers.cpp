#include "cpu/row_pass_workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vora::embree {

void run_row_passes(std::int32_t workers, std::int32_t passes, std::int32_t rows, const ProgressCallback& progress,
                    const RowPassBody& body) {
    const auto start = std::chrono::system_clock::now();
    std::mutex mutex;
    std::condition_variable pass_done;
    // Workers finished per pass, under mutex.
    std::vector<std::int32_t> finished(static_cast<std::size_t>(passes > 0 ? passes : 0), 0);
    // Set under mutex, so that the progress loop cannot miss it.
    std::atomic<bool> stop{false};

    auto work = [&](std::int32_t t) {
        for (std::int32_t p = 0; p < passes; ++p) {
            for (std::int32_t row = t; row < rows; row += workers) {
                if (stop.load(std::memory_order_relaxed)) {
                    return;
                }
                body(t, p, row);
            }
            {
                std::lock_guard lock(mutex);
                ++finished[static_cast<std::size_t>(p)];
            }
            pass_done.notify_all();
        }
    };
    auto report_passes = [&] {
        if (!progress) {
            return;
        }
        for (std::int32_t p = 0; p < passes; ++p) {
            {
                std::unique_lock lock(mutex);
                pass_done.wait(lock, [&] {
                    return finished[static_cast<std::size_t>(p)] == workers || stop.load(std::memory_order_relaxed);
                });
                if (stop.load(std::memory_order_relaxed)) {
                    return;
                }
            }
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start);
            progress(p + 1, passes, static_cast<float>(elapsed.count()) / 1e6f);
        }
    };
    auto stop_all = [&] {
        {
            std::lock_guard lock(mutex);
            stop.store(true, std::memory_order_relaxed);
        }
        pass_done.notify_all();
    };
    run_worker_threads(workers, work, report_passes, stop_all);
}

}  // namespace vora::embree
