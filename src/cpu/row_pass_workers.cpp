#include "cpu/row_pass_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/interrupt.h"

namespace vora::embree {

namespace {

// Passes per unit of work: consecutive samples of one pixel trace nearby
// rays, so larger blocks run faster; at most an eighth of the passes, so that
// progress is heard at least eight times.
std::int32_t row_pass_block(std::int32_t passes) {
    constexpr std::int32_t largest_block = 32;
    return std::clamp(passes / 8, 1, largest_block);
}

}  // namespace

void run_row_passes(std::int32_t workers, std::int32_t passes, std::int32_t rows, const ProgressCallback& progress,
                    const RowPassBody& body) {
    const auto start = std::chrono::system_clock::now();
    const std::int32_t block = row_pass_block(passes);
    const std::int64_t blocks = passes > 0 ? (std::int64_t{passes} + block - 1) / block : 0;
    const std::int64_t units = rows > 0 ? blocks * rows : 0;
    std::mutex mutex;
    std::condition_variable block_done;
    // Rows finished per block of passes, under mutex.
    std::vector<std::int32_t> finished(static_cast<std::size_t>(blocks), 0);
    // Blocks finished per row: a row's next block starts only after its previous
    // one. A worker waiting for a row sleeps on its counter; stopping sets every
    // counter to `stopped` to wake them.
    constexpr std::int64_t stopped = -1;
    const auto row_blocks =
        std::make_unique<std::atomic<std::int64_t>[]>(static_cast<std::size_t>(rows > 0 ? rows : 0));
    WorkItems items(units);
    // Set under mutex, so that the progress loop cannot miss it.
    std::atomic<bool> stop{false};

    auto work = [&](std::int32_t t) {
        std::int64_t unit = 0;
        while (items.next(unit)) {
            const std::int64_t b = unit / rows;
            const auto row = static_cast<std::int32_t>(unit % rows);
            std::atomic<std::int64_t>& done = row_blocks[row];
            for (std::int64_t seen = done.load(std::memory_order_acquire); seen != b;
                 seen = done.load(std::memory_order_acquire)) {
                if (seen == stopped || stop.load(std::memory_order_relaxed)) {
                    return;
                }
                done.wait(seen, std::memory_order_acquire);
            }
            if (stop.load(std::memory_order_relaxed)) {
                return;
            }
            const std::int64_t first = b * block;
            const std::int64_t end = std::min<std::int64_t>(passes, first + block);
            body(t, static_cast<std::int32_t>(first), static_cast<std::int32_t>(end), row);
            done.store(b + 1, std::memory_order_release);
            done.notify_all();
            bool whole = false;
            {
                std::lock_guard lock(mutex);
                whole = ++finished[static_cast<std::size_t>(b)] == rows;
            }
            if (whole) {
                block_done.notify_all();
            }
        }
    };
    auto report_passes = [&] {
        if (!progress) {
            return;
        }
        for (std::int32_t p = 0; p < passes; ++p) {
            const auto b = static_cast<std::size_t>(p / block);
            for (;;) {
                {
                    std::unique_lock lock(mutex);
                    const bool done = block_done.wait_for(lock, interrupt_poll_interval, [&] {
                        return finished[b] == rows || stop.load(std::memory_order_relaxed);
                    });
                    if (stop.load(std::memory_order_relaxed)) {
                        return;
                    }
                    if (done) {
                        break;
                    }
                }
                check_interrupt();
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
        block_done.notify_all();
        for (std::int32_t y = 0; y < rows; ++y) {
            row_blocks[y].store(stopped, std::memory_order_release);
            row_blocks[y].notify_all();
        }
    };
    run_worker_threads(workers, work, report_passes, stop_all);
}

}  // namespace vora::embree
