#include "cpu/row_pass_workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vora::embree {

std::int32_t resolve_worker_count(std::int32_t threads) {
    if (threads >= 1) {
        return threads;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<std::int32_t>(hardware);
}

void run_row_passes(std::int32_t workers, std::int32_t passes, std::int32_t rows, const ProgressCallback& progress,
                    const RowPassBody& body) {
    const auto start = std::chrono::system_clock::now();
    std::mutex mutex;
    std::condition_variable pass_done;
    // Workers finished per pass and the first failure, both under mutex.
    std::vector<std::int32_t> finished(static_cast<std::size_t>(passes > 0 ? passes : 0), 0);
    std::exception_ptr failure;
    std::atomic<bool> stop{false};

    auto work = [&](std::int32_t t) {
        try {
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
        } catch (...) {
            {
                std::lock_guard lock(mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
            }
            stop.store(true, std::memory_order_relaxed);
            pass_done.notify_all();
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers));
    auto join_all = [&] {
        for (std::thread& thread : threads) {
            thread.join();
        }
    };
    try {
        for (std::int32_t t = 0; t < workers; ++t) {
            threads.emplace_back(work, t);
        }
        if (progress) {
            for (std::int32_t p = 0; p < passes; ++p) {
                {
                    std::unique_lock lock(mutex);
                    pass_done.wait(lock, [&] { return finished[static_cast<std::size_t>(p)] == workers || failure; });
                    if (failure) {
                        break;
                    }
                }
                const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now() - start);
                progress(p + 1, passes, static_cast<float>(elapsed.count()) / 1e6f);
            }
        }
    } catch (...) {
        stop.store(true, std::memory_order_relaxed);
        join_all();
        throw;
    }
    join_all();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace vora::embree
