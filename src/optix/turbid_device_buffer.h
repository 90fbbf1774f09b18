#pragma once

// One device allocation of the OptiX manager's resident turbid tables, and
// the device views the turbid kernels receive.

#include <cstdint>

#include "optix/gpu_call_checks.h"

namespace vora {

class TurbidDeviceBuffer {
public:
    // Allocates `bytes`; a failure throws the check's message with `label`.
    TurbidDeviceBuffer(std::uint64_t bytes, const char* label) : bytes(bytes) {
        check_cuda_call(cudaMalloc(&pointer_, bytes), label);
    }
    // Takes an allocation a device process made; it is freed only once
    // adopt() has been called, so a failed commit leaves it to its maker.
    explicit TurbidDeviceBuffer(std::uint64_t address)
        : pointer_(reinterpret_cast<void*>(address)), owned_(false) {}
    ~TurbidDeviceBuffer() {
        if (owned_ && pointer_ != nullptr) {
            cudaFree(pointer_);
        }
    }
    TurbidDeviceBuffer(const TurbidDeviceBuffer&) = delete;
    TurbidDeviceBuffer& operator=(const TurbidDeviceBuffer&) = delete;

    void adopt() { owned_ = true; }
    void* data() const { return pointer_; }
    std::uint64_t address() const { return reinterpret_cast<std::uint64_t>(pointer_); }

    std::uint64_t bytes = 0;

private:
    void* pointer_ = nullptr;
    bool owned_ = true;
};

struct TurbidDomainDeviceView {
    std::uint64_t d_samples = 0;
    std::uint64_t d_owner_offsets = 0;
    std::uint32_t sample_count = 0;
    std::uint32_t owner_count = 0;
};

struct TurbidStateDeviceView {
    std::uint64_t d_state_soa = 0;
    std::uint64_t d_convergence = 0;
    std::uint64_t d_direct_spectrum = 0;
    std::uint64_t d_diffuse_spectrum = 0;
    std::uint32_t band_count = 0;
};

}  // namespace vora
