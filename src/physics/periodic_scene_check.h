#pragma once

// The checks of a scene's placement every backend makes: at build() and
// before a walk that wraps at the tile faces.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "physics/periodic_tile.h"

namespace vora {

// What a scene's placement allows: within, every instance passed
// embree::within_neighbour_tiles (a periodic scene repeats its tile without
// end; the walks meet the copies of each placed geometry shifted by one tile,
// so geometry narrower than the tile, or a turbid volume, that reaches
// further than one tile past a tile face is refused; a layer, as wide as the
// tile or wider, repeats edge to edge instead); crowded, the refusal of more
// turbid volumes over one point than a path can be inside
// (turbid_overlap_refusal), empty when none.
struct PlacementCheck {
    bool within = true;
    std::string crowded;
};

// The check build() makes.
inline void check_turbid_overlap(const PlacementCheck& check) {
    if (!check.crowded.empty()) {
        throw std::invalid_argument(check.crowded);
    }
}

// The check every backend makes before a walk that wraps at the tile faces.
inline void check_periodic_geometry(const PlacementCheck& check) {
    if (!check.within) {
        throw std::invalid_argument(
            "periodic scene: geometry reaches more than one tile past a face of the tile "
            "[0, scene_x_size] x [0, scene_y_size]; only its neighbours' overhang repeats into the tile");
    }
    check_turbid_overlap(check);
}

}  // namespace vora
