#pragma once

// The flat arrays the ray-query shaders read, packed from a scene on every
// simulation call.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "physics/optical_turbid_medium.h"
#include "physics/turbid_lattice.h"

namespace vora::vulkan {

class VulkanSceneManager;

struct DeviceMeshRecord {
    std::uint32_t vertex_offset = 0;
    std::uint32_t normal_offset = 0;
    std::uint32_t triangle_offset = 0;
    std::int32_t material = 0;
};
static_assert(sizeof(DeviceMeshRecord) == 16);

struct DeviceInstanceRecord {
    float normal_matrix[12] = {};
    std::uint32_t mesh_id = 0;
    std::uint32_t reserved = 0;
    // +1 when the mesh's winding normals point out of its volume, -1 inwards,
    // 0 for a flat or open mesh (the turbid walks' enter/leave rule), plus 4
    // times the instance's clear flags (turbid_instance_outward) and
    // turbid_boundary_flag when its mesh's material is a medium's.
    std::int32_t outward = 0;
    // The voxel lattice the instance is a cell of, -1 for none.
    std::int32_t lattice = -1;
    // The slabs of the placed mesh box (turbid_instance_slabs), zeros for none.
    float slabs[16] = {};
};
static_assert(sizeof(DeviceInstanceRecord) == 128);

struct DeviceMaterialRecord {
    std::uint32_t type = 0;
    std::int32_t spectral_offset = 0;
    std::uint32_t reserved = 0;
    std::uint32_t zero = 0;
    float scalars[8] = {};
};
static_assert(sizeof(DeviceMaterialRecord) == 48);

// The lattice record the shaders read (TurbidLattice of turbid_lattice.glsl).
static_assert(sizeof(embree::TurbidLattice) == 176 && offsetof(embree::TurbidLattice, first_cell) == 160 &&
              offsetof(embree::TurbidLattice, closed_faces) == 168 && offsetof(embree::TurbidLattice, flags) == 172);

struct PackedSceneArrays {
    std::vector<float> vertices;   // x, y, z, 1
    std::vector<float> normals;    // x, y, z, 0
    std::vector<std::uint32_t> triangles;  // i0, i1, i2, 0
    std::vector<DeviceMeshRecord> meshes;
    std::vector<DeviceInstanceRecord> instances;
    std::vector<std::uint32_t> instance_primitive_offsets;
    std::vector<DeviceMaterialRecord> materials;
    std::vector<float> spectral_params;
    // The scene's media, then their majorant (optical_turbid_majorant) where
    // there are any: the shaders count the media by the scene.
    std::vector<OpticalTurbidMediumData> media;
    std::vector<std::int32_t> material_medium_ids;
    // The scene's voxel lattices and their cell table (TurbidLattices); a
    // scene without one uploads a lattice of no cells (TurbidLattice{}).
    std::vector<embree::TurbidLattice> lattices;
    std::vector<std::int32_t> lattice_cells;
    std::uint32_t primitive_count = 0;
    // Some instance bounds a medium without clear exits.
    bool crowded_media = false;
    // A scene of a few instances without media: their count, a pad word,
    // then each one's world height range (low, high), widened for the
    // rounding of hits; the walks trace a ray whose heights pass them all as
    // a miss. A count of 0 otherwise.
    std::vector<float> sparse_boxes;
};

// Checks a mesh before its arrays are appended; throws to refuse the scene.
using MeshCheck = void (*)(const VulkanSceneManager& scene, std::size_t mesh_index);

// Packs the current scene; a mesh without normals throws `normals_message`,
// followed by the mesh's id, unless it is null.
PackedSceneArrays pack_scene_arrays(const VulkanSceneManager& scene, const char* normals_message,
                                    MeshCheck check_mesh);

// A lattice flag past the shift bits of turbid_lattice_shift_bit: its block of the cell table holds,
// behind the cells and their materials, the sums of each column's extinctions
// along the sun (LATTICE_SUN_TABLE of turbid_lattice.glsl).
inline constexpr std::int32_t lattice_sun_table = 1 << 8;

// Gives each lattice of several media the sums of its cells' extinctions
// along the sun up each column of cells along its third axis (float bits,
// size z + 1 a column from 0, the columns in x then y order; an empty cell
// adds 0), from sigma, each material's extinction along the sun
// (material_turbid_extinctions): its block of cells and materials moves to
// the table's end with them, shared by its tile copies. A table that would
// outgrow int indexing is left as it is.
void append_sun_column_sums(PackedSceneArrays& packed, const std::vector<float>& sigma);

// The range of the lattices' binding (the placeholder's for none): the walks
// count the lattices by it, so no record past them in a grown buffer is walked.
std::uint64_t lattice_binding_range(const PackedSceneArrays& packed);

}  // namespace vora::vulkan
