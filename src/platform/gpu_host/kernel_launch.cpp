/*
 * Runs a kernel body on host worker threads. launch_kernel checks the launch shape, shares the
 * grid's blocks out among workers, and on each worker runs the body once for every thread of a
 * block in turn. It publishes the block and thread indices through a thread-local that
 * current_kernel_thread returns.
 */
#include <algorithm>
#include <cstdint>

#include "core/worker_threads.h"
#include "platform/gpu_host/cuda_runtime.h"
#include "platform/gpu_host/layer_internal.h"
#include "platform/gpu_host/optix_host.h"

namespace vora::gpu_host {
namespace {

// Limit on the product of the block's three dimensions.
constexpr std::uint64_t max_threads_per_block = 1024;

// Each worker's own indices, which the body reads through current_kernel_thread while it runs.
thread_local KernelThread current_thread;

}  // namespace

const KernelThread& current_kernel_thread() { return current_thread; }

void launch_kernel(dim3 grid, dim3 block, const std::function<void()>& body) {
    // An injected failure becomes the last error and nothing runs; it is not a pending execution
    // error.
    if (const int code = take_injected_failure("cudaLaunchKernel")) {
        record_error(static_cast<cudaError_t>(code));
        return;
    }
    // The products are taken in 64 bits so that large dimensions do not overflow 32-bit
    // arithmetic.
    const std::uint64_t block_threads = std::uint64_t(block.x) * block.y * block.z;
    const std::int64_t blocks = std::int64_t(grid.x) * grid.y * grid.z;
    if (block_threads == 0 || block_threads > max_threads_per_block || blocks == 0) {
        record_error(cudaErrorInvalidValue);
        return;
    }
    // No more workers than blocks, so none starts without work.
    const std::int32_t workers =
        static_cast<std::int32_t>(std::min<std::int64_t>(embree::resolve_worker_count(launch_workers()), blocks));
    embree::WorkItems items(blocks);
    try {
        embree::run_worker_threads(workers, [&](std::int32_t) {
            KernelThread& t = current_thread;
            t.grid_dim = grid;
            t.block_dim = block;
            std::int64_t b = 0;
            while (items.next(b)) {
                // Linear index b = x + grid.x * (y + grid.y * z). Example: in grid (4,3,2), b = 17
                // gives x 1, y 1, z 1.
                t.block_index = dim3(static_cast<unsigned int>(b % grid.x),
                                     static_cast<unsigned int>(b / grid.x % grid.y),
                                     static_cast<unsigned int>(b / grid.x / grid.y));
                // A block's threads run one after another on this worker, x fastest, so threads of
                // one block never run at the same time.
                for (unsigned int z = 0; z < block.z; ++z) {
                    for (unsigned int y = 0; y < block.y; ++y) {
                        for (unsigned int x = 0; x < block.x; ++x) {
                            t.thread_index = dim3(x, y, z);
                            body();
                        }
                    }
                }
            }
        });
    } catch (const InterruptedCall&) {
        // The caller stopped the launch (its host threads ask for it): its results are not read.
        throw;
    } catch (...) {
        // Any other exception ends the launch normally; the failure surfaces at this thread's next
        // cudaDeviceSynchronize.
        record_execution_error(cudaErrorLaunchFailure);
    }
}

}  // namespace vora::gpu_host
