#pragma once

// Which turbid boxes of a scene form voxel lattices (host only).

#include <cstdint>
#include <vector>

#include "physics/turbid_clear_exit.h"
#include "physics/turbid_lattice.h"
#include "physics/turbid_lattice_search.h"

namespace vora::embree {

struct TurbidLattices {
    std::vector<TurbidLattice> lattices;
    std::vector<TurbidLatticeBounds> bounds;  // per lattice, its outer box in the world
    std::vector<std::int32_t> cells;          // every lattice's cell instances (-1 for empty)
    std::vector<std::int32_t> lattice_of;     // per instance: its lattice, -1 for none

    bool empty() const { return lattices.empty(); }
    bool holds(std::size_t instance) const { return instance < lattice_of.size() && lattice_of[instance] >= 0; }
};

// The lattices of the instances whose material (material_of(instance)) is
// turbid (turbid[instance]): each set of at least two boxes of one material
// that touch face to face, placed with a common frame (any rotation, the
// mesh's axes permuted or mirrored), each exactly one cell of a common
// spacing and origin within the rounding of their coordinates. A box mesh is
// one whose vertices take two values per axis. Other instances are in none.
TurbidLattices find_turbid_lattices(const std::vector<TurbidMeshView>& meshes,
                                    const std::vector<TurbidInstanceView>& instances,
                                    const std::vector<std::int32_t>& material_of, const std::vector<bool>& turbid);

}  // namespace vora::embree
