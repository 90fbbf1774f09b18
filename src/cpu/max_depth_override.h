#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vora::embree {

// VORA_MAX_DEPTH, when set to a positive base-10 integer, replaces the maximum
// path depth of the CPU renderers.
inline std::optional<std::int32_t> max_depth_override() {
    const char* text = std::getenv("VORA_MAX_DEPTH");
    if (text == nullptr) {
        return std::nullopt;
    }
    const auto value = static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
    if (value <= 0) {
        return std::nullopt;
    }
    return value;
}

// Replaces max_depth by the override, if any, and logs "[CPU <tag>] VORA_MAX_DEPTH=<depth>".
inline void apply_max_depth_override(std::int32_t& max_depth, const char* tag) {
    if (const std::optional<std::int32_t> depth = max_depth_override()) {
        max_depth = *depth;
        std::printf("[CPU %s] VORA_MAX_DEPTH=%d\n", tag, max_depth);
        std::fflush(stdout);
    }
}

}  // namespace vora::embree
