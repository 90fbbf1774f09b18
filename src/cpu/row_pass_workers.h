#pragma once

// Worker threads of the image renderers: every pass in order, worker t of T
// owning rows t, t + T, t + 2T, ... so that each image value has one writer.

#include <cstdint>
#include <functional>

#include "cpu/worker_threads.h"
#include "module/progress.h"

namespace vora::embree {

using RowPassBody = std::function<void(std::int32_t worker, std::int32_t pass, std::int32_t row)>;

// Runs body for every pass and row. progress, when set, is called on the
// calling thread with (pass + 1, passes, elapsed ms) once every worker has
// finished that pass. An exception of body, of progress or of starting a
// worker stops the remaining work and leaves this function, unchanged, only
// after every worker has been joined.
void run_row_passes(std::int32_t workers, std::int32_t passes, std::int32_t rows, const ProgressCallback& progress,
                    const RowPassBody& body);

}  // namespace vora::embree
