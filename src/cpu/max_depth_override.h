#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace vora::embree {

// VORA_MAX_DEPTH, when set to a positive base-10 integer, replaces the maximum
// path depth of the CPU renderers; each renderer logs its own line.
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

}  // namespace vora::embree
