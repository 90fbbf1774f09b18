#pragma once

// The check every backend makes on the extent of a forward or flux photon grid.

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vora {

// What the user sets to give a photon grid its extent.
inline constexpr const char* photon_grid_extent_hint =
    "; set a periodic tile (set_repetitive) or an orthographic sensor size (set_sensor's ortho_w, ortho_h)";

// A finite extent no smaller than the smallest normal float.
inline bool is_normal_photon_grid_extent(float extent) { return std::isfinite(extent) && extent >= FLT_MIN; }

// Without a tile or an orthographic footprint every photon would stand for no
// area. workflow: "forward" or "flux".
inline void check_photon_grid_extent(const char* workflow, float extent_x, float extent_y) {
    if (!is_normal_photon_grid_extent(extent_x) || !is_normal_photon_grid_extent(extent_y)) {
        throw std::invalid_argument(std::string(workflow) +
                                    " scene extent must be at least the minimum normalized float" +
                                    photon_grid_extent_hint);
    }
}

}  // namespace vora
