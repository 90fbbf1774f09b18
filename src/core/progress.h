#pragma once

// Native progress reports: done, total, elapsed milliseconds.

#include <cstdint>
#include <functional>

namespace vora {

using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total, float elapsed_ms)>;

// Whether the renders that print a progress line to standard output do so on
// this thread; a caller that asked for silence clears it for its call.
inline thread_local bool progress_line_wanted = true;

}  // namespace vora
