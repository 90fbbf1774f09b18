#pragma once

// The batch loop of the CPU photon renderers: photons in batches of one
// million, a fresh set of worker threads per batch handing photons out one at
// a time, and a progress report on the calling thread after every batch.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/progress.h"
#include "core/worker_threads.h"
#include "cpu/photon_source.h"
#include "physics/rng.h"

namespace vora::embree {

inline constexpr std::int64_t photons_per_batch = 1000000;

// The photons of one batch, taken by the workers one at a time.
class PhotonBatch {
public:
    PhotonBatch(std::int64_t start, std::int64_t size) : start_(start), photons_(size) {}

    // The global index of the next photon; false when the batch is used up.
    bool next(std::int64_t& index) {
        std::int64_t i = 0;
        if (!photons_.next(i)) {
            return false;
        }
        index = start_ + i;
        return true;
    }

private:
    std::int64_t start_;
    WorkItems photons_;
};

// Calls trace(index, photon, rng) for each photon the worker takes from the
// batch; the photon record and the generator are reused from photon to photon.
template <typename Trace>
void trace_batch_photons(PhotonBatch& batch, Trace&& trace) {
    SourcePhoton photon;
    RNG rng;
    std::int64_t index = 0;
    while (batch.next(index)) {
        trace(index, photon, rng);
    }
}

// Runs worker(thread index, batch) on workers threads per batch; the first
// failure of a batch ends the loop and is rethrown once its workers are joined.
template <typename Worker>
void run_photon_batches(std::int64_t num_photons, std::int32_t workers, const ProgressCallback& progress,
                        std::chrono::system_clock::time_point start, Worker&& worker) {
    // Counts up to the largest int64 without overflow.
    const std::int64_t batches = num_photons / photons_per_batch + (num_photons % photons_per_batch > 0 ? 1 : 0);
    for (std::int64_t i = 0; i < batches; ++i) {
        const std::int64_t first = i * photons_per_batch;
        const std::int64_t end = first + std::min(photons_per_batch, num_photons - first);
        PhotonBatch batch(first, end - first);
        run_worker_threads(workers, [&](std::int32_t t) { worker(t, batch); });
        if (progress) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start);
            progress(end, num_photons, static_cast<float>(static_cast<double>(elapsed.count()) / 1.0e6));
        }
    }
}

}  // namespace vora::embree
