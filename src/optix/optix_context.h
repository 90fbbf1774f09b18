#pragma once

// The one CUDA device an OptiX scene and simulator work on: its stream and
// its OptiX device context.

#include <cstdint>
#include <string>

#include "platform/gpu_platform.h"

namespace vora {

class OptiXContext {
public:
    explicit OptiXContext(int device_id);
    ~OptiXContext();
    OptiXContext(const OptiXContext&) = delete;
    OptiXContext& operator=(const OptiXContext&) = delete;

    std::string device_name() const { return device_name_; }
    std::uint64_t total_vram_mb() const { return total_memory_ >> 20; }
    std::uint64_t free_vram_mb() const;
    std::int32_t compute_capability_major() const { return cc_major_; }
    std::int32_t compute_capability_minor() const { return cc_minor_; }

    OptixDeviceContext optix_context() const { return optix_context_; }
    cudaStream_t stream() const { return stream_; }

private:
    OptixDeviceContext optix_context_ = nullptr;
    cudaStream_t stream_ = nullptr;
    std::int32_t device_ordinal_ = 0;
    std::string device_name_;
    std::uint64_t total_memory_ = 0;
    std::int32_t cc_major_ = 0;
    std::int32_t cc_minor_ = 0;

    void release();
};

// Writes OptiX messages of levels 0 to 2 to standard error.
void optix_log_callback(unsigned int level, const char* tag, const char* message, void* cbdata);

// The text appended to "Failed to initialize OptiX (code N): " for code N.
const char* optix_init_failure_text(int code);

}  // namespace vora
