#pragma once

// Which turbid boxes of a scene form voxel lattices (host only).

#include <cstdint>
#include <vector>

#include "physics/instance_transform.h"
#include "physics/turbid_clear_exit.h"
#include "physics/turbid_lattice_trace.h"

namespace vora::embree {

struct TurbidLattices {
    std::vector<TurbidLattice> lattices;
    std::vector<TurbidLatticeBounds> bounds;  // per lattice, its outer box in the world
    std::vector<std::int32_t> cells;          // every lattice's cell instances (-1 for empty)
    std::vector<std::int32_t> lattice_of;     // per instance: its lattice, -1 for none

    bool empty() const { return lattices.empty(); }
    // Whether the lattices have tile copies (they follow the lattices).
    bool copied() const { return !lattices.empty() && (lattices.back().flags & turbid_lattice_tile_copy) != 0; }
    bool holds(std::size_t instance) const { return instance < lattice_of.size() && lattice_of[instance] >= 0; }
    // The lattices, or with copies their tile copies.
    TurbidLatticeTable table(bool copies = false) const {
        return {lattices.data(), static_cast<std::int32_t>(lattices.size()), cells.data(), bounds.data(), copies};
    }
};

// The lattices of the instances whose material (material_of(instance)) is
// turbid (turbid[instance]): each set of at least two boxes of one material
// that touch face to face, placed with a common frame (any rotation, the
// mesh's axes permuted or mirrored), each exactly one cell of a common
// spacing and origin within the rounding of their coordinates. A box mesh is
// one whose vertices take two values per axis. Other instances are in none.
// With a periodic tile (tile_x, tile_y > 0) the lattices that cross a tile
// face are followed by their copies one tile over that reach into the tile
// (lattice_of names the lattice copied).
TurbidLattices find_turbid_lattices(const std::vector<TurbidMeshView>& meshes,
                                    const std::vector<TurbidInstanceView>& instances,
                                    const std::vector<std::int32_t>& material_of, const std::vector<bool>& turbid,
                                    float tile_x = 0.0f, float tile_y = 0.0f);

// The lattices of a scene's meshes and instances: the instances placed by an
// invertible transform whose mesh's material has a medium (material_medium_ids).
template <class Mesh, class Instance>
TurbidLattices find_scene_turbid_lattices(const std::vector<Mesh>& meshes, const std::vector<Instance>& instances,
                                          const std::vector<std::int32_t>& material_medium_ids, float tile_x = 0.0f,
                                          float tile_y = 0.0f) {
    std::vector<std::int32_t> materials(instances.size(), -1);
    std::vector<bool> turbid(instances.size(), false);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        materials[i] = meshes.at(static_cast<std::size_t>(instances[i].mesh_id)).material_id;
        turbid[i] = medium_of_material(material_medium_ids, materials[i]) >= 0 && is_invertible(instances[i].xform);
    }
    return find_turbid_lattices(turbid_mesh_views(meshes), turbid_instance_views(instances), materials, turbid, tile_x,
                                tile_y);
}

}  // namespace vora::embree
