/*
 * Flattens a scene's meshes, instances, materials, turbid media and lattices into flat arrays for
 * the device. pack_scene_arrays concatenates each mesh's vertices, normals and triangles as
 * four-wide rows and notes each mesh's starting rows. It then builds per-instance records with
 * each instance's first primitive, copies the materials after checking their fractions, and
 * appends a majorant medium and the height boxes. append_sun_column_sums may then extend the
 * packed lattice cell table with per-column cumulative sums and repoint the material-less lattices
 * at them. packed_instance_sif serialises the scene's source-field arrays behind the per-instance
 * spectra.
 */
#include "vulkan/packed_scene_arrays.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "cpu/material_value_checks.h"
#include "physics/periodic_tile_copies.h"
#include "physics/placed_box_meeting.h"
#include "physics/turbid_membership.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {

namespace {

// Scenes of at most this many instances get their boxes (sparse_boxes).
constexpr std::size_t sparse_box_limit = 8;

// The words of PackedSceneArrays::sparse_boxes: the count of boxes and of
// height bands, each box's height range, then each band's (HeightBands).
// Each range is widened by 1e-5 of the largest coordinate of its instance's
// box (plus 1e-5), far more than the rounding of a hit reported inside the
// box; the shader widens it again by 1e-5 of the ray origin's largest
// coordinate. Tile copies share their instance's heights.
std::vector<float> sparse_instance_boxes(const VulkanSceneManager& scene) {
    const std::vector<SceneInstance>& instances = scene.instances();
    // Boxes are written only for 1 to 8 instances with no turbid media and no lattices; otherwise
    // the box count word keeps the bit pattern of 0.0f, which is integer 0.
    const bool sparse = !instances.empty() && instances.size() <= sparse_box_limit &&
                        scene.optical_turbid_media().empty() && scene.lattices().lattices.empty();
    std::vector<float> out(2, 0.0f);
    const embree::HeightBands bands = scene_height_bands(scene.meshes(), instances);
    out[1] = std::bit_cast<float>(static_cast<std::uint32_t>(bands.count));
    // Appends each band's low and high after any boxes and returns a copy of out. Layout: box
    // count, band count, box pairs, then band pairs; for example, 2 boxes and 3 bands give 12
    // floats.
    const auto add_bands = [&] {
        for (std::int32_t k = 0; k < bands.count; ++k) out.insert(out.end(), {bands.low[k], bands.high[k]});
        return out;
    };
    if (!sparse) return add_bands();
    out[0] = std::bit_cast<float>(static_cast<std::uint32_t>(instances.size()));
    for (const SceneInstance& instance : instances) {
        // Sentinels shrink to the transformed vertices' extent; only the z range is kept.
        float3 lo{1e30f, 1e30f, 1e30f};
        float3 hi{-1e30f, -1e30f, -1e30f};
        for (const float3& v : scene.meshes()[static_cast<std::size_t>(instance.mesh_id)]->vertices) {
            const float3 p = transform_point(instance.transform, v);
            lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
            hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
        }
        const double margin = embree::box_hit_margin(lo, hi);
        out.insert(out.end(), {static_cast<float>(lo.z - margin), static_cast<float>(hi.z + margin)});
    }
    return add_bands();
}

}  // namespace

// A null normals_message skips the missing-normals check, and a null check_mesh skips the per-mesh
// callback.
PackedSceneArrays pack_scene_arrays(const VulkanSceneManager& scene, const char* normals_message,
                                    MeshCheck check_mesh) {
    PackedSceneArrays packed;
    const auto& meshes = scene.meshes();
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        const VulkanSceneManager::Mesh& mesh = *meshes[i];
        if (mesh.normals.empty() && normals_message != nullptr) {
            throw std::runtime_error(std::string(normals_message) + ": mesh " + std::to_string(i) +
                                     " has none (give add_mesh its per-vertex normals)");
        }
        if (check_mesh != nullptr) check_mesh(scene, i);
        // Starting rows are counted before this mesh is appended, and indices are copied
        // unchanged, so they stay relative to their own mesh. Example: after a 3-vertex mesh, the
        // next mesh's vertex base is 3.
        packed.meshes.push_back({static_cast<std::uint32_t>(packed.vertices.size() / 4),
                                 static_cast<std::uint32_t>(packed.normals.size() / 4),
                                 static_cast<std::uint32_t>(packed.triangles.size() / 4), mesh.material_id});
        for (const float3& v : mesh.vertices) packed.vertices.insert(packed.vertices.end(), {v.x, v.y, v.z, 1.0f});
        for (const float3& n : mesh.normals) packed.normals.insert(packed.normals.end(), {n.x, n.y, n.z, 0.0f});
        for (const int3& t : mesh.indices) {
            packed.triangles.insert(packed.triangles.end(), {static_cast<std::uint32_t>(t.x),
                                                             static_cast<std::uint32_t>(t.y),
                                                             static_cast<std::uint32_t>(t.z), 0u});
        }
    }
    const std::vector<std::int32_t>& outward = scene.instance_outward();
    const std::vector<float>& slabs = scene.instance_slabs();
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    const auto bounds_medium = [&](std::int32_t material) {
        return material >= 0 && static_cast<std::size_t>(material) < medium_ids.size() &&
               medium_ids[static_cast<std::size_t>(material)] >= 0;
    };
    std::uint32_t running = 0;
    for (const SceneInstance& instance : scene.instances()) {
        DeviceInstanceRecord record;
        const std::array<float, 12> m = normal_matrix(instance.transform);
        std::copy(m.begin(), m.end(), record.normal_matrix);
        record.mesh_id = static_cast<std::uint32_t>(instance.mesh_id);
        const std::size_t k = packed.instances.size();
        // Instances past the end of the outward list get 0, and instances not held by a lattice
        // get -1.
        record.outward = k < outward.size() ? outward[k] : 0;
        record.lattice = scene.lattices().holds(k) ? scene.lattices().lattice_of[k] : -1;
        const std::size_t n = embree::turbid_slab_floats;
        // The slab is copied only when this instance's full slab of n floats exists.
        if (n * (k + 1) <= slabs.size()) {
            std::copy(slabs.begin() + static_cast<std::ptrdiff_t>(n * k),
                      slabs.begin() + static_cast<std::ptrdiff_t>(n * (k + 1)), record.slabs);
        }
        // An instance whose mesh material has a medium id of 0 or above is flagged as a medium
        // boundary. crowded_media becomes true once any such instance lacks the clear-exit flag.
        if (bounds_medium(meshes[static_cast<std::size_t>(instance.mesh_id)]->material_id)) {
            packed.crowded_media = packed.crowded_media ||
                                   (embree::turbid_outward_flags(record.outward) & embree::turbid_clear_exit_flag) == 0;
            record.outward += 4 * embree::turbid_boundary_flag;
        }
        packed.instances.push_back(record);
        packed.instance_primitive_offsets.push_back(running);
        running += static_cast<std::uint32_t>(meshes[static_cast<std::size_t>(instance.mesh_id)]->indices.size());
    }
    // Counts triangles once per instance, so a mesh used by several instances is counted each
    // time.
    packed.primitive_count = running;
    for (const MaterialData& material : scene.materials()) {
        DeviceMaterialRecord record;
        record.type = static_cast<std::uint32_t>(material.type);
        record.spectral_offset = material.param_offset;
        record.reserved = static_cast<std::uint32_t>(material.reserved0);
        std::copy(material.scalar_params, material.scalar_params + 8, record.scalars);
        packed.materials.push_back(record);
    }
    // Fractions are checked for the materials in use: each instance's mesh material, duplicates
    // included, and each medium's material.
    std::vector<std::int32_t> used;
    for (const SceneInstance& instance : scene.instances()) {
        used.push_back(meshes[static_cast<std::size_t>(instance.mesh_id)]->material_id);
    }
    for (const OpticalTurbidMediumData& medium : scene.optical_turbid_media()) {
        used.push_back(medium.material_id);
    }
    embree::check_material_fractions(scene.materials(), used, scene.spectral_params().data(),
                                     scene.spectral_params().size(), scene.num_bands(), !scene.thermal_mode());
    packed.spectral_params = scene.spectral_params();
    packed.media = scene.optical_turbid_media();
    // When media exist, the list gains one extra final entry, the majorant built from all of them.
    if (!packed.media.empty()) packed.media.push_back(optical_turbid_majorant(scene.optical_turbid_media()));
    packed.material_medium_ids = scene.material_medium_ids();
    packed.lattices = scene.lattices().lattices;
    packed.lattice_cells = scene.lattices().cells;
    packed.sparse_boxes = sparse_instance_boxes(scene);
    return packed;
}

// Each material-less lattice block at first_cell holds count cell words followed by count material
// words. Both are copied to the end of the table, followed, for each (x, y) column, by size[2] + 1
// running sums of sigma starting at 0.
void append_sun_column_sums(PackedSceneArrays& packed, const std::vector<float>& sigma) {
    std::vector<std::int32_t>& table = packed.lattice_cells;
    // A grid's tile copies share its block: its cells, their materials, then each column's sums.
    std::map<std::int64_t, std::array<std::size_t, 3>> blocks;
    for (const embree::TurbidLattice& lattice : packed.lattices) {
        if (lattice.material_id < 0) {
            blocks[lattice.first_cell] = {static_cast<std::size_t>(lattice.cells[0]),
                                          static_cast<std::size_t>(lattice.cells[1]),
                                          static_cast<std::size_t>(lattice.cells[2])};
        }
    }
    auto words = [](const std::array<std::size_t, 3>& size) {
        // Example: a 2×2×3 grid has 12 cells, so 24 copied words plus 4 columns of 4 sums, 40
        // words in all.
        return 2 * size[0] * size[1] * size[2] + size[0] * size[1] * (size[2] + 1);
    };
    std::size_t grown = table.size();
    for (const auto& [first, size] : blocks) grown += words(size);
    // With no such lattices, or a table that would outgrow int32 range, nothing changes and no
    // lattice gets the sun-table flag.
    if (blocks.empty() || grown > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return;
    std::map<std::int64_t, std::int64_t> moved;
    for (embree::TurbidLattice& lattice : packed.lattices) {
        if (lattice.material_id >= 0) continue;
        const std::array<std::size_t, 3> size = blocks[lattice.first_cell];
        // Tile copies sharing a block share one appended copy; only the first lattice seen for a
        // first_cell builds it.
        const auto [entry, fresh] = moved.try_emplace(lattice.first_cell, static_cast<std::int64_t>(table.size()));
        if (fresh) {
            const std::size_t count = size[0] * size[1] * size[2];
            const std::size_t from = static_cast<std::size_t>(lattice.first_cell);
            const std::size_t base = table.size();
            table.resize(base + words(size));
            // Iterators are taken after the resize, so copying from the table's own earlier words
            // stays valid even if the resize reallocated.
            std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(from), 2 * count,
                        table.begin() + static_cast<std::ptrdiff_t>(base));
            std::size_t at = base + 2 * count;
            for (std::size_t y = 0; y < size[1]; ++y) {
                for (std::size_t x = 0; x < size[0]; ++x) {
                    float sum = 0.0f;
                    table[at++] = std::bit_cast<std::int32_t>(sum);
                    for (std::size_t z = 0; z < size[2]; ++z) {
                        // Cells run x fastest, then y, then z.
                        const std::size_t slot = x + size[0] * (y + size[1] * z);
                        const std::int32_t material = table[base + count + slot];
                        // Only cells with a non-negative cell word and a material within sigma add
                        // to the sum. Example: sigma 0.5, a skipped cell and 0.25 give the column
                        // 0, 0.5, 0.5, 0.75.
                        if (table[base + slot] >= 0 && material >= 0 &&
                            static_cast<std::size_t>(material) < sigma.size()) {
                            sum += sigma[static_cast<std::size_t>(material)];
                        }
                        table[at++] = std::bit_cast<std::int32_t>(sum);
                    }
                }
            }
        }
        // The lattice now points at its copy, and the flag tells readers the sums follow the
        // cells.
        lattice.first_cell = entry->second;
        lattice.flags |= lattice_sun_table;
    }
}

std::uint64_t lattice_binding_range(const PackedSceneArrays& packed) {
    // At least one record's size, so the binding is never empty when there are no lattices.
    return sizeof(embree::TurbidLattice) * std::max<std::uint64_t>(packed.lattices.size(), 1);
}

// Behind the padded spectra: the spectra's own length, the stride, theta and
// phi bins, the lengths of the seven source-field arrays, then the arrays in
// the order spatial, orientation, joint, direct joint, bounds minimum, bounds
// maximum, grid dimensions. Integers are stored as their bit patterns.
std::vector<float> VulkanSceneManager::packed_instance_sif(std::uint64_t bands) const {
    // Without per-instance spectra nothing is packed, even if the other source-field arrays hold
    // data.
    if (instance_sif_spectra_.empty()) return {};
    std::vector<float> packed = instance_sif_spectra_;
    // Resized to exactly instances × bands, zero-padded; the header below records the spectra's
    // original length. Example: 2 instances, 3 bands and 4 stored values give 6 floats and a
    // length word of 4.
    packed.resize(instances_.size() * bands, 0.0f);
    auto word = [&](std::uint64_t value) { packed.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(value))); };
    const std::vector<float>* arrays[6] = {&sif_spatial_spectra_, &sif_orientation_spectra_, &sif_joint_spectra_,
                                           &sif_direct_joint_spectra_, &sif_bounds_min_, &sif_bounds_max_};
    word(instance_sif_spectra_.size());
    word(static_cast<std::uint32_t>(sif_spatial_cell_stride_));
    word(static_cast<std::uint32_t>(sif_orientation_theta_bins_));
    word(static_cast<std::uint32_t>(sif_orientation_phi_bins_));
    // The six float arrays' lengths; with the grid-dimension count next, these are the seven
    // lengths.
    for (const std::vector<float>* array : arrays) word(array->size());
    word(sif_grid_dims_.size());
    for (const std::vector<float>* array : arrays) packed.insert(packed.end(), array->begin(), array->end());
    // Grid dimensions go last, as integer bit patterns like the header words.
    for (const std::int32_t n : sif_grid_dims_) word(static_cast<std::uint32_t>(n));
    return packed;
}

}  // namespace vora::vulkan
