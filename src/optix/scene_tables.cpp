/*
 * Builds SceneManager's per-primitive and per-instance tables, copies them to the device, and
 * assembles the SceneData record that the device programs read. Primitives are numbered instance
 * by instance: instance_prim_offsets_ is a prefix sum of each instance's mesh triangle count, and
 * areas, normals, material ids and caller-supplied temperature, emissivity and SIF tables are
 * indexed by an instance's offset plus the triangle index. build_primitive_tables uses
 * populate_primitive_tables_, thermal_ and sif_only_ to decide whether these tables exist, then
 * uploads the offsets and the instance and mesh lookup tables. Setters check lengths against the
 * current scene and record the sizes they were given. get_scene_data compares those sizes with the
 * current scene and passes only matching device pointers, leaving the others null.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "optix/device_upload.h"
#include "optix/scene_manager.h"
#include "physics/surface_hit.h"
#include "physics/turbid_membership.h"

namespace vora {
namespace {

// Applies a 3x4 row-major affine matrix of 12 floats to a point: each output coordinate is one row
// dotted with (x, y, z, 1), so m[3], m[7] and m[11] are the translation. With an identity rotation
// and m[3] = 2, the point (1, 0, 0) maps to (3, 0, 0).
float3 transformed(const float* m, float3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

// Makes `host` and its device copy `device` hold `values`. The device array
// is replaced when the length changes; a failure leaves both as they were.
void replace_override(float*& device, std::vector<float>& host, const std::vector<float>& values,
                      const char* alloc_label, const char* copy_label) {
    // Working on a copy lets values be host itself: the swaps below still leave host holding the
    // requested contents.
    std::vector<float> copy = values;
    // An empty request frees the device array and empties host instead of allocating zero bytes.
    if (copy.empty()) {
        free_device(device);
        host.swap(copy);
        return;
    }
    const std::size_t bytes = copy.size() * sizeof(float);
    // Same length and an existing device array: the data is overwritten in place and the device
    // pointer stays the same.
    if (device != nullptr && host.size() == copy.size()) {
        check_cuda_call(cudaMemcpy(device, copy.data(), bytes, cudaMemcpyHostToDevice), copy_label);
        host.swap(copy);
        return;
    }
    // Otherwise a fresh block is allocated and filled before the old one is touched, so the old
    // array survives an allocation failure.
    void* allocated = nullptr;
    check_cuda_call(cudaMalloc(&allocated, bytes), alloc_label);
    const cudaError_t copied = cudaMemcpy(allocated, copy.data(), bytes, cudaMemcpyHostToDevice);
    if (copied != cudaSuccess) {
        // The fresh block is released before the error is reported, so only the old device array
        // remains.
        cudaFree(allocated);
        check_cuda_call(copied, copy_label);
    }
    // The old array is freed only once the new one holds the data.
    free_device(device);
    device = static_cast<float*>(allocated);
    host.swap(copy);
}

}  // namespace

// Each mesh once, placed or not, as the other scene classes count.
int SceneManager::total_triangles() const {
    // Accumulates in 64 bits and narrows to int only at the end.
    std::int64_t total = 0;
    for (const backend::MeshGeometry& mesh : meshes_) {
        total += static_cast<std::int64_t>(mesh.triangles.size());
    }
    return static_cast<int>(total);
}

// Returns one entry per instance, in instance order, holding the triangle count of the mesh it
// places, so a mesh placed twice appears twice. Each mesh_id is used directly as an index into
// meshes_, so it must be valid.
std::vector<int> SceneManager::instance_triangle_counts() const {
    std::vector<int> counts;
    counts.reserve(instances_.size());
    for (const backend::SceneInstance& instance : instances_) {
        counts.push_back(static_cast<int>(meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size()));
    }
    return counts;
}

// Gives the same sum as the offsets' last entry but computes it on demand. Instances whose mesh_id
// falls outside meshes_ are skipped rather than indexed.
int SceneManager::summed_primitive_count() const {
    std::int64_t total = 0;
    for (const backend::SceneInstance& instance : instances_) {
        if (instance.mesh_id >= 0 && static_cast<std::size_t>(instance.mesh_id) < meshes_.size()) {
            total += static_cast<std::int64_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size());
        }
    }
    return static_cast<int>(total);
}

// Once the offsets are built, their last entry is the total. Before that, the count is summed from
// the instances directly.
int SceneManager::n_primitives() const {
    return instance_prim_offsets_.empty() ? summed_primitive_count() : instance_prim_offsets_.back();
}

// Turning the tables on after they were off marks them stale, so the next build_primitive_tables
// recomputes areas and normals. Turning them off leaves the dirty flag as it was.
void SceneManager::set_populate_primitive_soa(bool enabled) {
    if (enabled && !populate_primitive_tables_) {
        primitive_tables_dirty_ = true;
    }
    populate_primitive_tables_ = enabled;
}

// Builds a prefix sum with one more entry than there are instances: entry i is the first primitive
// of instance i, and the last entry is the total. Triangle counts 3 and 5 give the offsets 0, 3,
// 8.
void SceneManager::populate_instance_prim_offsets() {
    instance_prim_offsets_.assign(instances_.size() + 1, 0);
    std::int64_t running = 0;
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        running += static_cast<std::int64_t>(meshes_[static_cast<std::size_t>(instances_[i].mesh_id)].triangles.size());
        // The check runs before the narrowing cast, so every stored offset fits in std::int32_t.
        if (running > 2147483647) {
            throw std::runtime_error("scene primitive count exceeds native device indexing");
        }
        instance_prim_offsets_[i + 1] = static_cast<std::int32_t>(running);
    }
}

// Fills one world-space normal and one area slot per primitive, at the instance offset plus the
// triangle index. It relies on populate_instance_prim_offsets having run for the current
// instances.
void SceneManager::populate_primitive_areas_mat_ids() {
    primitive_normals_.clear();
    // Without offsets there is no primitive numbering, so both tables stay empty.
    if (instance_prim_offsets_.empty()) {
        primitive_areas_.clear();
        return;
    }
    const auto count = static_cast<std::size_t>(instance_prim_offsets_.back());
    primitive_areas_.assign(count, 0.0f);
    // Every slot starts with area 0 and normal (0, 0, 1) before the loop overwrites it.
    primitive_normals_.assign(count, float3{0.0f, 0.0f, 1.0f});
    const auto n_instances = static_cast<std::int64_t>(instances_.size());
#pragma omp parallel for schedule(dynamic, 8)
    for (std::int64_t i = 0; i < n_instances; ++i) {
        const backend::SceneInstance& instance = instances_[static_cast<std::size_t>(i)];
        const backend::MeshGeometry& mesh = meshes_[static_cast<std::size_t>(instance.mesh_id)];
        const auto offset = static_cast<std::size_t>(instance_prim_offsets_[static_cast<std::size_t>(i)]);
        for (std::size_t j = 0; j < mesh.triangles.size(); ++j) {
            const int3& t = mesh.triangles[j];
            // The three vertices are moved into world space with the instance matrix before the
            // normal is taken. The primitive's area slot is passed to the same call.
            const float3 a = transformed(instance.xform, mesh.vertices[static_cast<std::size_t>(t.x)]);
            const float3 b = transformed(instance.xform, mesh.vertices[static_cast<std::size_t>(t.y)]);
            const float3 c = transformed(instance.xform, mesh.vertices[static_cast<std::size_t>(t.z)]);
            primitive_normals_[offset + j] = embree::world_front_normal(instance.xform, a, b, c, primitive_areas_[offset + j]);
        }
    }
}

// Produces one record per placed triangle, instance by instance and then triangle by triangle,
// which is the same order as the offset numbering. The instance and triangle indices are stored in
// each record.
std::vector<backend::PrimitiveGeometry> SceneManager::primitive_geometry() const {
    std::vector<backend::PrimitiveGeometry> records;
    records.reserve(static_cast<std::size_t>(summed_primitive_count()));
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const backend::SceneInstance& instance = instances_[i];
        const backend::MeshGeometry& mesh = meshes_[static_cast<std::size_t>(instance.mesh_id)];
        for (std::size_t j = 0; j < mesh.triangles.size(); ++j) {
            records.push_back(embree::world_primitive(instance.xform, mesh.vertices.data(), mesh.triangles[j],
                                                      mesh.material_id, i, j));
        }
    }
    return records;
}

// Returns an empty vector when the offsets are not built. Otherwise every primitive takes the
// material_id of its instance's mesh.
std::vector<std::int32_t> SceneManager::materialize_primitive_mat_ids() const {
    if (instance_prim_offsets_.empty()) {
        return {};
    }
    std::vector<std::int32_t> ids(static_cast<std::size_t>(instance_prim_offsets_.back()), 0);
    const auto n_instances = static_cast<std::int64_t>(instances_.size());
#pragma omp parallel for
    for (std::int64_t i = 0; i < n_instances; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const std::int32_t material = meshes_[static_cast<std::size_t>(instances_[k].mesh_id)].material_id;
        for (std::int32_t p = instance_prim_offsets_[k]; p < instance_prim_offsets_[k + 1]; ++p) {
            ids[static_cast<std::size_t>(p)] = material;
        }
    }
    return ids;
}

// The old offsets device array is freed before the current host offsets are copied up.
void SceneManager::upload_primitive_buffers() {
    clear_primitive_buffers();
    replace_device_copy(instance_prim_offsets_device_, instance_prim_offsets_, "primitive int alloc",
                        "primitive int upload");
}

void SceneManager::clear_primitive_buffers() { free_device(instance_prim_offsets_device_); }

// The offsets and lookup tables are built whenever populate, thermal or SIF-only mode needs them.
// Areas and normals are computed only in populate mode.
void SceneManager::build_primitive_tables() {
    if (populate_primitive_tables_ || thermal_ || sif_only_) {
        populate_instance_prim_offsets();
        // Areas and normals are recomputed only while the dirty flag is set, and the flag is
        // cleared afterwards. Repeated builds with the same setting therefore skip the
        // per-triangle pass.
        if (populate_primitive_tables_ && primitive_tables_dirty_) {
            populate_primitive_areas_mat_ids();
            primitive_tables_dirty_ = false;
        }
        // A thermal or SIF-only build without populate mode keeps the offsets but drops any areas
        // left from an earlier populate build.
        if (!populate_primitive_tables_) {
            primitive_areas_.clear();
        }
        upload_primitive_buffers();
        build_instance_lookup_tables();
        return;
    }
    // With none of the three modes on, every primitive table and its device copy is released.
    clear_primitive_buffers();
    clear_instance_lookup_tables();
    instance_prim_offsets_.clear();
    primitive_areas_.clear();
}

// Flattens each instance's mesh id and 12-float transform into device arrays. It also flattens
// each GPU mesh's vertex and index device pointers, triangle count and material id, so these can
// be looked up by instance and mesh index.
void SceneManager::build_instance_lookup_tables() {
    clear_instance_lookup_tables();
    // With no instances or no GPU meshes, the tables stay cleared and both counts stay zero.
    if (instances_.empty() || gpu_meshes_.empty()) {
        return;
    }
    std::vector<std::int32_t> mesh_ids;
    std::vector<float> transforms;
    for (const backend::SceneInstance& instance : instances_) {
        mesh_ids.push_back(instance.mesh_id);
        // Each instance takes twelve floats, so instance i's matrix starts at float 12 * i.
        transforms.insert(transforms.end(), instance.xform, instance.xform + 12);
    }
    replace_device_copy(lookup_instance_mesh_ids_, mesh_ids, "instance mesh ids alloc", "instance mesh ids upload");
    replace_device_copy(lookup_instance_transforms_, transforms, "instance transforms alloc",
                        "instance transforms upload");
    std::vector<const float3*> vertices;
    std::vector<const int3*> indices;
    std::vector<std::int32_t> triangle_counts;
    std::vector<std::int32_t> material_ids;
    int largest = 0;
    // Only the arrays of pointers are uploaded here; the vertex and index data they point to is
    // not copied.
    for (const GPUMesh& gpu : gpu_meshes_) {
        vertices.push_back(gpu.vertices);
        indices.push_back(gpu.indices);
        triangle_counts.push_back(static_cast<std::int32_t>(gpu.triangle_count));
        material_ids.push_back(gpu.material_id);
        // largest ends as the biggest triangle count over all meshes: meshes of 12, 800 and 40
        // triangles give 800.
        largest = std::max(largest, static_cast<int>(gpu.triangle_count));
    }
    replace_device_copy(lookup_mesh_vertices_, vertices, "mesh vertex ptrs alloc", "mesh vertex ptrs upload");
    replace_device_copy(lookup_mesh_indices_, indices, "mesh index ptrs alloc", "mesh index ptrs upload");
    replace_device_copy(lookup_mesh_triangle_counts_, triangle_counts, "mesh tri counts alloc",
                        "mesh tri counts upload");
    replace_device_copy(lookup_mesh_material_ids_, material_ids, "mesh material ids alloc", "mesh material ids upload");
    lookup_instance_count_ = static_cast<int>(instances_.size());
    lookup_largest_triangle_count_ = largest;
}

void SceneManager::clear_instance_lookup_tables() {
    free_device(lookup_instance_mesh_ids_);
    free_device(lookup_instance_transforms_);
    free_device(lookup_mesh_vertices_);
    free_device(lookup_mesh_indices_);
    free_device(lookup_mesh_triangle_counts_);
    free_device(lookup_mesh_material_ids_);
    lookup_instance_count_ = 0;
    lookup_largest_triangle_count_ = 0;
}

// Compares a caller's array length with n_primitives(). The bands argument matters only for SIF
// spectra.
void SceneManager::check_primitive_table_length(PrimitiveTable table, std::uint64_t length, int bands) const {
    const int count = n_primitives();
    switch (table) {
    case PrimitiveTable::temperatures: {
        const char* unpopulated =
            "set_primitive_temperatures: per-instance prefix sum not populated. Build the scene in thermal/SIF mode, "
            "or call set_populate_primitive_soa(true) before build().";
        // Temperatures also reject a scene with no primitive numbering or zero primitives, whereas
        // emissivities check only the length.
        if ((instance_prim_offsets_.empty() && instances_.empty()) || count == 0) {
            throw std::runtime_error(unpopulated);
        }
        if (length != static_cast<std::uint64_t>(count)) {
            throw std::invalid_argument("set_primitive_temperatures: array length " + std::to_string(length) +
                                        " does not match n_primitives() = " + std::to_string(count));
        }
        return;
    }
    case PrimitiveTable::emissivities:
        if (length != static_cast<std::uint64_t>(count)) {
            throw std::invalid_argument("set_primitive_emissivities: array length " + std::to_string(length) +
                                        " does not match n_primitives() = " + std::to_string(count));
        }
        return;
    case PrimitiveTable::sif_spectra: {
        // The product is computed in 64 bits, and a negative band count gives a negative product,
        // which is rejected. With 4 bands and 100 primitives the array must hold exactly 400
        // values.
        const std::int64_t expected = static_cast<std::int64_t>(bands) * count;
        if (expected < 0 || length != static_cast<std::uint64_t>(expected)) {
            throw std::invalid_argument("set_primitive_sif_spectra: array length " + std::to_string(length) +
                                        " != n_sif_bands * n_primitives = " + std::to_string(bands) + " * " +
                                        std::to_string(count) + " = " + std::to_string(expected));
        }
        return;
    }
    }
}

// The length is checked before the device copy changes, so a rejected array leaves the previous
// table in place.
void SceneManager::set_primitive_temperatures(const std::vector<float>& temperatures) {
    check_primitive_table_length(PrimitiveTable::temperatures, temperatures.size(), 1);
    // The host vector's size is what get_scene_data later compares with the primitive count.
    replace_override(primitive_temperatures_device_, primitive_temperatures_, temperatures,
                     "primitive temperatures alloc", "primitive temperatures upload");
}

void SceneManager::clear_primitive_temperatures() {
    primitive_temperatures_.clear();
    free_device(primitive_temperatures_device_);
}

void SceneManager::set_primitive_emissivities(const std::vector<float>& emissivities) {
    check_primitive_table_length(PrimitiveTable::emissivities, emissivities.size(), 1);
    replace_override(primitive_emissivities_device_, primitive_emissivities_, emissivities,
                     "primitive emissivities alloc", "primitive emissivities upload");
}

void SceneManager::clear_primitive_emissivities() {
    primitive_emissivities_.clear();
    free_device(primitive_emissivities_device_);
}

// Stores the band count that instance spectra share, then records the value count so
// get_scene_data can compare it with bands times primitives.
void SceneManager::set_primitive_sif_spectra(const std::vector<float>& spectra, int n_sif_bands) {
    check_primitive_table_length(PrimitiveTable::sif_spectra, spectra.size(), n_sif_bands);
    sif_band_count_ = n_sif_bands;
    // The allocation label says realloc when a device array already existed, so an error message
    // shows which case failed.
    const bool existed = primitive_sif_device_ != nullptr;
    replace_device_copy(primitive_sif_device_, spectra,
                        existed ? "primitive sif spectra realloc" : "primitive sif spectra alloc",
                        "primitive sif spectra upload");
    primitive_sif_values_ = spectra.size();
}

// sif_band_count_ is shared with the instance spectra, so resetting it here also changes whether
// get_scene_data passes them on.
void SceneManager::clear_primitive_sif_spectra() {
    free_device(primitive_sif_device_);
    primitive_sif_values_ = 0;
    sif_band_count_ = 0;
}

// Expects n_sif_bands values per instance: 3 bands and 10 instances need 30 floats. The band count
// overwrites sif_band_count_, which the primitive spectra share.
void SceneManager::set_instance_sif_spectra(const std::vector<float>& spectra, int n_sif_bands) {
    const std::int64_t expected = static_cast<std::int64_t>(n_sif_bands) * static_cast<std::int64_t>(instances_.size());
    if (static_cast<std::int64_t>(spectra.size()) != expected) {
        throw std::runtime_error("set_instance_sif_spectra: array length " + std::to_string(spectra.size()) +
                                 " != n_sif_bands * num_instances = " + std::to_string(expected));
    }
    sif_band_count_ = n_sif_bands;
    replace_device_copy(instance_sif_device_, spectra, "instance sif spectra alloc", "instance sif spectra upload");
    // The instance and band counts recorded here let get_scene_data drop these spectra once
    // instances are added or the shared band count changes.
    instance_sif_instances_ = instances_.size();
    instance_sif_bands_ = n_sif_bands;
}

void SceneManager::clear_instance_sif_spectra() {
    free_device(instance_sif_device_);
    instance_sif_instances_ = 0;
    instance_sif_bands_ = 0;
}

void SceneManager::set_instance_turbid_thermal_state(const std::vector<float>& sunlit_temperature,
                                                     const std::vector<float>& shaded_temperature,
                                                     const std::vector<float>& sunlit_fraction,
                                                     const std::vector<float>& emissivity) {
    // All four arrays must hold one value per instance. The check runs before anything is cleared,
    // so a rejected call keeps the previous state.
    const std::size_t n = instances_.size();
    if (sunlit_temperature.size() != n || shaded_temperature.size() != n || sunlit_fraction.size() != n ||
        emissivity.size() != n) {
        throw std::runtime_error("set_instance_turbid_thermal_state: every array length must equal num_instances()");
    }
    // The old host and device arrays are released before the new ones are stored.
    clear_instance_turbid_thermal_state();
    instance_turbid_state_ = {sunlit_temperature, shaded_temperature, sunlit_fraction, emissivity};
    const char* labels[4] = {"instance turbid sunlit temperature upload", "instance turbid shaded temperature upload",
                             "instance turbid sunlit fraction upload", "instance turbid emissivity upload"};
    for (std::size_t k = 0; k < 4; ++k) {
        // The host copies stay in instance_turbid_state_ so get_scene_data can compare their
        // length with the instance count.
        replace_device_copy(instance_turbid_state_device_[k], instance_turbid_state_[k], labels[k], labels[k]);
    }
}

void SceneManager::clear_instance_turbid_thermal_state() {
    for (std::size_t k = 0; k < 4; ++k) {
        instance_turbid_state_[k].clear();
        free_device(instance_turbid_state_device_[k]);
    }
}

void SceneManager::set_instance_sif_source_fields(
    const std::vector<float>& spatial, const std::vector<float>& orientation, const std::vector<float>& joint,
    const std::vector<float>& direct_joint, const std::vector<float>& bounds_min, const std::vector<float>& bounds_max,
    const std::vector<std::int32_t>& grid_dims, int n_sif_bands, int spatial_cell_stride, int orientation_theta_bins,
    int orientation_phi_bins) {
    // This setter clears the existing fields before validating, so a rejected call leaves no SIF
    // source fields at all.
    clear_instance_sif_source_fields();
    if (n_sif_bands < 1 || spatial_cell_stride < 1 || orientation_theta_bins < 1 || orientation_phi_bins < 1) {
        throw std::runtime_error("set_instance_sif_source_fields: dimensions must be positive");
    }
    const auto n = static_cast<std::int64_t>(instances_.size());
    const std::int64_t b = n_sif_bands;
    const std::int64_t s = spatial_cell_stride;
    const std::int64_t tp = static_cast<std::int64_t>(orientation_theta_bins) * orientation_phi_bins;
    // For each instance and band, spatial holds s cells, orientation holds theta times phi bins,
    // and both joint fields hold s times theta times phi values. Bounds and grid dimensions hold 3
    // values per instance. With 2 bands, 5 instances, a stride of 64 and 8x16 bins, this gives
    // spatial 640, orientation 1280 and joint 81920.
    auto is = [](const auto& v, std::int64_t size) { return static_cast<std::int64_t>(v.size()) == size; };
    if (!is(spatial, b * n * s) || !is(orientation, b * n * tp) || !is(joint, b * n * s * tp) ||
        !is(direct_joint, b * n * s * tp) || !is(bounds_min, 3 * n) || !is(bounds_max, 3 * n) ||
        !is(grid_dims, 3 * n)) {
        throw std::runtime_error("set_instance_sif_source_fields: array length mismatch");
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t gx = grid_dims[3 * i], gy = grid_dims[3 * i + 1], gz = grid_dims[3 * i + 2];
        // Each instance's grid must have positive sides and fit within the stride: a 4x4x2 grid
        // has 32 cells and needs a stride of at least 32.
        if (gx <= 0 || gy <= 0 || gz <= 0 || gx * gy * gz > s) {
            throw std::runtime_error("set_instance_sif_source_fields: invalid instance grid");
        }
    }
    const std::vector<float>* fields[6] = {&spatial, &orientation, &joint, &direct_joint, &bounds_min, &bounds_max};
    const char* labels[6] = {"instance SIF spatial field upload", "instance SIF orientation field upload",
                             "instance SIF joint field upload", "instance SIF direct joint field upload",
                             "instance SIF bounds min upload", "instance SIF bounds max upload"};
    for (std::size_t k = 0; k < 6; ++k) {
        replace_device_copy(sif_fields_device_[k], *fields[k], labels[k], labels[k]);
    }
    replace_device_copy(sif_grid_dims_device_, grid_dims, "instance SIF grid dimensions upload",
                        "instance SIF grid dimensions upload");
    sif_spatial_cell_stride_ = spatial_cell_stride;
    sif_theta_bins_ = orientation_theta_bins;
    sif_phi_bins_ = orientation_phi_bins;
    sif_field_instances_ = instances_.size();
    // The stored instance and band counts let get_scene_data check these fields against the
    // current scene.
    sif_field_bands_ = n_sif_bands;
}

void SceneManager::clear_instance_sif_source_fields() {
    for (float*& field : sif_fields_device_) {
        free_device(field);
    }
    free_device(sif_grid_dims_device_);
    sif_spatial_cell_stride_ = 0;
    sif_theta_bins_ = 0;
    sif_phi_bins_ = 0;
    sif_field_instances_ = 0;
    sif_field_bands_ = 0;
}

SceneData SceneManager::get_scene_data() const {
    SceneData d;
    // Zeroing the record first means every pointer or count not set below reaches the device as
    // null or zero, including tables that fail their size checks.
    std::memset(static_cast<void*>(&d), 0, sizeof d);
    d.ias_handle = ias_.handle;
    d.tile_copy_handle = tile_copies_.handle;
    d.materials = materials_device_;
    d.material_count = static_cast<std::int32_t>(materials_.size());
    d.spectral_params = spectral_device_;
    d.emitter = emitter_device_;
    // Only one emitter device record is referenced, so the count is 0 or 1.
    d.emitter_count = emitter_device_ != nullptr ? 1 : 0;
    d.sensor = sensor_;
    d.band_count = num_bands_;
    d.bounds_min[2] = min_z_;
    d.bounds_max[2] = max_z_;
    // With repetitions, the x and y bounds run from 0, left there by the memset, to tile_x_ and
    // tile_y_. Otherwise the scene's own extent is used.
    if (repetitions_ > 0) {
        d.bounds_max[0] = tile_x_;
        d.bounds_max[1] = tile_y_;
    } else {
        d.bounds_min[0] = min_x_;
        d.bounds_min[1] = min_y_;
        d.bounds_max[0] = max_x_;
        d.bounds_max[1] = max_y_;
    }
    d.sky_offset = sky_offset_;
    d.hw_sky_offset = hw_sky_offset_;
    d.hw_sky_sun = hw_sky_sun_;
    d.directional_sky_offset = directional_sky_offset_;
    d.repetitions = repetitions_;
    d.tile_x = tile_x_;
    d.tile_y = tile_y_;
    d.height_bands = height_bands_device_;
    d.given_transforms = given_transforms_device_;
    // Each given transform takes twelve floats, so this is the number of those transforms.
    d.tile_copy_transforms_at = static_cast<std::int32_t>(given_transforms_.size() / 12);
    d.mesh_material_ids = lookup_mesh_material_ids_;
    d.mesh_count = static_cast<std::int32_t>(gpu_meshes_.size());
    d.run_mode = run_mode_;
    d.thermal = thermal_ ? 1 : 0;
    d.thermal_wavelengths = thermal_wavelengths_device_;
    d.terrain_following = terrain_following_ ? 1 : 0;
    d.measurement_plane_height = measurement_plane_height_;
    d.primitive_count = n_primitives();
    d.instance_primitive_offsets = instance_prim_offsets_device_;
    // Per-primitive tables set before more primitives were added, or with
    // another band count than the record's, would be read past their end.
    const auto primitive_count = static_cast<std::size_t>(d.primitive_count > 0 ? d.primitive_count : 0);
    // A negative primitive count is treated as zero. Temperatures set for 500 primitives are left
    // out once the count becomes 520.
    if (primitive_temperatures_.size() == primitive_count) {
        d.primitive_temperatures = primitive_temperatures_device_;
    }
    if (primitive_emissivities_.size() == primitive_count) {
        d.primitive_emissivities = primitive_emissivities_device_;
    }
    // SIF spectra must hold exactly the primitive count times the current band count: 500
    // primitives and 3 bands need 1500 values.
    if (primitive_sif_values_ == primitive_count * static_cast<std::size_t>(sif_band_count_ > 0 ? sif_band_count_ : 0)) {
        d.primitive_sif_spectra = primitive_sif_device_;
    }
    // The programs index per-instance tables by the instance and the SIF tables
    // also by the record's SIF band count: tables set before more instances were
    // added, or with fewer bands, would be read past their end, so they are left out.
    const std::size_t instance_count = instances_.size();
    // Only the first array's length is checked because the setter stores all four together with
    // equal lengths.
    if (instance_turbid_state_[0].size() == instance_count) {
        d.instance_turbid_sunlit_temperature = instance_turbid_state_device_[0];
        d.instance_turbid_shaded_temperature = instance_turbid_state_device_[1];
        d.instance_turbid_sunlit_fraction = instance_turbid_state_device_[2];
        d.instance_turbid_emissivity = instance_turbid_state_device_[3];
    }
    // Instance spectra need exactly the current shared band count. The source fields need at least
    // that many bands, and they also require the spectra to pass.
    const bool sif_spectra = instance_sif_instances_ == instance_count && instance_sif_bands_ == sif_band_count_;
    if (sif_spectra) {
        d.instance_sif_spectra = instance_sif_device_;
    }
    if (sif_spectra && sif_field_instances_ == instance_count && sif_field_bands_ >= sif_band_count_) {
        d.instance_sif_spatial = sif_fields_device_[0];
        d.instance_sif_orientation = sif_fields_device_[1];
        d.instance_sif_joint = sif_fields_device_[2];
        d.instance_sif_direct_joint = sif_fields_device_[3];
        d.instance_sif_bounds_min = sif_fields_device_[4];
        d.instance_sif_bounds_max = sif_fields_device_[5];
        d.instance_sif_grid_dims = sif_grid_dims_device_;
    }
    d.sif_spatial_cell_stride = sif_spatial_cell_stride_;
    d.sif_orientation_theta_bins = sif_theta_bins_;
    d.sif_orientation_phi_bins = sif_phi_bins_;
    d.sif_band_count = sif_band_count_;
    d.sif_only = sif_only_ ? 1 : 0;
    d.instance_mesh_ids = lookup_instance_mesh_ids_;
    d.instance_transforms = lookup_instance_transforms_;
    d.mesh_triangle_counts = lookup_mesh_triangle_counts_;
    d.lookup_instance_count = lookup_instance_count_;
    d.largest_mesh_triangle_count = lookup_largest_triangle_count_;
    d.mesh_vertices = lookup_mesh_vertices_;
    d.mesh_indices = lookup_mesh_indices_;
    d.optical_turbid_media = optical_media_device_;
    d.optical_turbid_medium_count = static_cast<std::int32_t>(optical_media_.size());
    d.material_medium_map = material_medium_map_device_;
    // Lattice pointers are passed only when lattices exist; otherwise they stay null with a zero
    // count.
    if (!lattices_.empty()) {
        d.lattice_count = static_cast<std::int32_t>(lattices_.lattices.size());
        d.lattices = lattices_device_;
        d.lattice_cells = lattice_cells_device_;
        d.instance_lattices = instance_lattices_device_;
        d.lattice_tile_copies = lattices_.copied() ? 1 : 0;
    }
    d.instance_outward = instance_outward_device_;
    d.instance_outward_count = static_cast<std::int32_t>(instance_outward_.size());
    // Slab data is passed only when it holds turbid_slab_floats values per outward entry.
    d.instance_slabs = instance_slabs_.size() == embree::turbid_slab_floats * instance_outward_.size()
                           ? instance_slabs_device_
                           : nullptr;
    // The turbid observation section is filled only for run modes 1 and 2.
    if (run_mode_ == 1 || run_mode_ == 2) {
        fill_turbid_observation_section(d);
    }
    return d;
}

}  // namespace vora
