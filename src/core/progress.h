#pragma once

// Native progress reports: done, total, elapsed milliseconds.

#include <cstdint>
#include <functional>

namespace vora {

using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total, float elapsed_ms)>;

}  // namespace vora
