#pragma once

// The check every backend makes before a walk that wraps at the tile faces.

#include <cstdint>
#include <stdexcept>

#include "physics/periodic_tile.h"

namespace vora {

// A periodic scene repeats its tile without end; the walks meet the copies of
// each placed geometry shifted by one tile, so geometry narrower than the tile
// that reaches further than one tile past a tile face is refused (a layer, as
// wide as the tile or wider, is cut by the tile instead). within: every
// instance passed embree::within_neighbour_tiles.
inline void check_periodic_geometry(bool within) {
    if (!within) {
        throw std::invalid_argument(
            "periodic scene: geometry reaches more than one tile past a face of the tile "
            "[0, scene_x_size] x [0, scene_y_size]; only its neighbours' overhang repeats into the tile");
    }
}

}  // namespace vora
