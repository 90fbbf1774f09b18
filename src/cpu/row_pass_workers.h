#pragma once

// Worker threads of the image renderers. Work is handed out dynamically as
// (block of passes, row) units: a worker traces a row for every pass of the
// block, pixel by pixel, and a row's blocks run one after another in pass
// order. So each image value is written by one worker at a time, always in
// pass order, and results do not depend on the worker count or on scheduling.

#include <cstdint>
#include <functional>

#include "core/progress.h"
#include "core/worker_threads.h"

namespace vora::embree {

// Traces row for passes first .. end-1 on worker.
using RowPassBody =
    std::function<void(std::int32_t worker, std::int32_t first_pass, std::int32_t end_pass, std::int32_t row)>;

// Runs body for every pass and row. progress, when set, is called on the
// calling thread with (pass + 1, passes, elapsed ms) for every pass, in order,
// once every row has finished that pass. An exception of body, of progress or
// of starting a worker stops the remaining work and leaves this function,
// unchanged, only after every worker has been joined.
void run_row_passes(std::int32_t workers, std::int32_t passes, std::int32_t rows, const ProgressCallback& progress,
                    const RowPassBody& body);

}  // namespace vora::embree
