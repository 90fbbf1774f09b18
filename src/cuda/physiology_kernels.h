#pragma once

// The CUDA executors of the leaf physiology solve and the static
// photosynthesis process: one thread per element, the same per-element
// routines as the CPU solvers.

#include <array>
#include <cstdint>
#include <memory>

#include "cuda/device_array.h"
#include "process/photosynthesis_static_request.h"
#include "process/physiology_request.h"

namespace vora::cuda {

// Device copies of one request shape. The first execute uploads the
// per-element constants; later executes upload only apar, the input
// temperature and the two absorbed fluxes.
class PhysiologyDeviceWorkspace {
public:
    static constexpr std::size_t slot_count = 28;

    PhysiologyDeviceWorkspace(std::int64_t element_count, std::int64_t value_count);

    backend::PhysiologyResult execute(const backend::PhysiologyRequestView& view);

    std::int64_t element_count = 0;
    std::int64_t value_count = 0;
    std::array<std::unique_ptr<DeviceArray<float>>, slot_count> arrays;
    DeviceArray<unsigned char> converged;
    bool initialized = false;
    bool energy_balance_mode = false;
};

// A fresh workspace for one solve.
backend::PhysiologyResult solve_physiology_cuda(const backend::PhysiologyRequestView& view);

backend::PhotosynthesisProcessResult execute_photosynthesis_process_static_cuda(
    const backend::PhotosynthesisProcessRequestView& view);

}  // namespace vora::cuda
