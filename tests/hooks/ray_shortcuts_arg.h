#pragma once

// The renderers' ray shortcuts as the hooks take them: "none", "auto" or "always".

#include <stdexcept>
#include <string>

#include "cpu/directional_occlusion_grid.h"

namespace vora::testing {

inline embree::RayShortcuts parse_ray_shortcuts(const std::string& name) {
    if (name == "none") {
        return embree::RayShortcuts::none;
    }
    if (name == "auto") {
        return embree::RayShortcuts::when_worthwhile;
    }
    if (name == "always") {
        return embree::RayShortcuts::always;
    }
    throw std::invalid_argument("shortcuts: none, auto or always");
}

}  // namespace vora::testing
