#pragma once

// The check every backend's set_repetitive makes on its count.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vora {

// A count of 0 switches the periodic tiling off; there is no meaning below it.
inline void check_repetition_count(std::int32_t count) {
    if (count < 0) {
        throw std::invalid_argument(
            "set_repetitive count must be >= 0 (tile faces a path may cross beyond those it needs to pass through "
            "the scene's heights; 0 switches the tiling off), got " +
            std::to_string(count));
    }
}

}  // namespace vora
