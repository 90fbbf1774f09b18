#pragma once

// Links between the parts of the GPU host layer; not for its users.

#include <cstdint>

namespace vora::gpu_host {

// Releases the acceleration structure built into the device buffer that
// starts at `base`, if any; called when that buffer is freed.
void release_traversable_at(std::uintptr_t base);

}  // namespace vora::gpu_host
