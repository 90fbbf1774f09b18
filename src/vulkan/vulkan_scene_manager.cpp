/*
 * Validates and stores the host side of the Vulkan scene (meshes, instances, materials, spectral
 * parameters, illumination, emission modes and per-primitive or per-instance overrides) and
 * answers geometric queries from it. Adding meshes or instances, or moving an instance, only
 * records the change in changes_, which is_built() and build_reuse_geometry consult. Changing the
 * material-to-medium map of a built scene refits the instance structures at once. Primitives are
 * numbered instance-major: instance k's triangles follow those of instances 0..k-1, in mesh index
 * order, and n_primitives, instance_primitive_offsets and primitive_geometry all share this order.
 */
#include "vulkan/vulkan_scene_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/repetition_count_check.h"
#include "physics/emitter_direction.h"
#include "physics/instance_transform.h"
#include "physics/mesh_validation.h"
#include "physics/surface_hit.h"
#include "physics/turbid_clear_exit.h"
#include "physics/periodic_tile_copies.h"
#include "physics/turbid_membership.h"

namespace vora::vulkan {
namespace {

// Message for a mesh id outside the mesh list, shared by both add paths; for example id 5 with 3
// meshes reads "instance mesh id 5 is outside [0, 3)".
std::string instance_mesh_message(std::int32_t mesh_id, std::size_t count) {
    return "instance mesh id " + std::to_string(mesh_id) + " is outside [0, " + std::to_string(count) + ")";
}

// Checks that current + added stays within max_instances (2^24) without forming the sum, so a huge
// added count cannot wrap: added is tested alone first, then current against the room left. With
// current 16777215, added 1 passes and added 2 throws.
void check_instance_room(std::size_t current, std::uint64_t added) {
    if (added > max_instances || current > max_instances - added) {
        throw std::length_error("Vulkan: a scene holds at most 16777216 instances (24-bit instance index)");
    }
}

}  // namespace

// Holds a reference to the context, which must outlive the manager; trace_shader also gives the
// directory that shader_path resolves other shader files against.
VulkanSceneManager::VulkanSceneManager(VulkanContext& context, std::string trace_shader)
    : context_(context), trace_shader_path_(std::move(trace_shader)) {}

// Waits for the device to go idle before anything is released, so no submitted work still uses a
// pipeline or buffer being freed; pipelines go first, then the top level, placed bottom levels,
// shared buffers and workspaces, and the meshes last.
VulkanSceneManager::~VulkanSceneManager() {
    if (context_.device != VK_NULL_HANDLE) vkDeviceWaitIdle(context_.device);
    destroy_pipelines();
    tlas_.release();
    placed_blas_.clear();
    placed_buffers_.clear();
    instance_buffer_.release();
    primitive_order_.release();
    optical_workspace_.reset();
    trace_ray_buffer_.release();
    trace_hit_buffer_.release();
    turbid_tables_ = TurbidResidentTables{};
    meshes_.clear();
}

// Puts file_name in the directory of the trace shader path, keeping the trailing slash:
// "shaders/trace.spv" and "flux.spv" give "shaders/flux.spv". Only '/' is searched, and a path
// without it yields the bare file name.
std::string VulkanSceneManager::shader_path(const std::string& file_name) const {
    const std::size_t slash = trace_shader_path_.find_last_of('/');
    if (slash == std::string::npos) return file_name;
    return trace_shader_path_.substr(0, slash + 1) + file_name;
}

// The mesh is validated against the current mesh count before anything is stored, so a rejected
// mesh leaves meshes_ unchanged; the geometry vectors are copied and the new mesh's id is its
// index.
std::int32_t VulkanSceneManager::add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                                          const std::vector<int3>& indices, std::int32_t material_id) {
    backend::validate_mesh(vertices, normals, indices, meshes_.size());
    auto mesh = std::make_unique<Mesh>();
    mesh->vertices = vertices;
    mesh->normals = normals;
    mesh->indices = indices;
    mesh->material_id = material_id;
    meshes_.push_back(std::move(mesh));
    // Records the change so that is_built() reads false until the next build.
    changes_.note_added();
    return static_cast<std::int32_t>(meshes_.size() - 1);
}

// Every check (mesh id, null pointer, instance room, transform validity) runs before the instance
// is appended, so a failure adds nothing. The 12 floats form a row-major 3x4 matrix whose last
// column is the translation, as the scale overload below lays it out.
std::int32_t VulkanSceneManager::add_instance(std::int32_t mesh_id, const float* transform) {
    if (mesh_id < 0 || static_cast<std::size_t>(mesh_id) >= meshes_.size()) {
        throw std::out_of_range(instance_mesh_message(mesh_id, meshes_.size()));
    }
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    check_instance_room(instances_.size(), 1);
    embree::check_new_instance_transform(transform, instances_.size());
    SceneInstance instance;
    instance.mesh_id = mesh_id;
    std::memcpy(instance.transform, transform, sizeof(instance.transform));
    instances_.push_back(instance);
    changes_.note_added();
    return static_cast<std::int32_t>(instances_.size() - 1);
}

// Uniform scale plus translation, rows (scale,0,0,x), (0,scale,0,y), (0,0,scale,z); with scale 2
// at (1,0,3) a vertex (1,1,1) lands at (3,2,5).
std::int32_t VulkanSceneManager::add_instance(std::int32_t mesh_id, float x, float y, float z, float scale) {
    const float transform[12] = {scale, 0.0f, 0.0f, x, 0.0f, scale, 0.0f, y, 0.0f, 0.0f, scale, z};
    return add_instance(mesh_id, transform);
}

// Appends count instances of one mesh, 12 floats per transform, and returns the id of the first.
// With count 0 it returns the current instance count without checking the mesh id or pointer and
// records no change. Every transform is validated before any is appended, each under the id it
// would receive, so one bad transform leaves the scene untouched.
std::int32_t VulkanSceneManager::add_instances_xform(std::int32_t mesh_id, const float* transforms,
                                                     std::uint64_t count) {
    const auto first = static_cast<std::int32_t>(instances_.size());
    if (count == 0) return first;
    if (mesh_id < 0 || static_cast<std::size_t>(mesh_id) >= meshes_.size()) {
        throw std::out_of_range(instance_mesh_message(mesh_id, meshes_.size()));
    }
    if (transforms == nullptr) throw std::invalid_argument("instance transforms must not be null");
    check_instance_room(instances_.size(), count);
    for (std::uint64_t i = 0; i < count; ++i) {
        embree::check_new_instance_transform(transforms + 12 * i, instances_.size() + i);
    }
    instances_.reserve(instances_.size() + count);
    for (std::uint64_t i = 0; i < count; ++i) {
        SceneInstance instance;
        instance.mesh_id = mesh_id;
        std::memcpy(instance.transform, transforms + 12 * i, sizeof(instance.transform));
        instances_.push_back(instance);
    }
    changes_.note_added();
    return first;
}

// Overwrites one transform in place after validation and records a move rather than an addition;
// build_reuse_geometry answers a move with refit_ias.
void VulkanSceneManager::update_instance_transform(std::int32_t instance_id, const float* transform) {
    if (instance_id < 0 || static_cast<std::size_t>(instance_id) >= instances_.size()) {
        throw std::out_of_range("Vulkan instance id is outside the scene");
    }
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    embree::check_new_instance_transform(transform, static_cast<std::size_t>(instance_id));
    std::memcpy(instances_[static_cast<std::size_t>(instance_id)].transform, transform, 12 * sizeof(float));
    changes_.note_moved();
}

// A material's id is its index in materials_; offset points into the spectral parameters and is
// not checked here. scalar_params fill all eight slots, zeros by default.
std::int32_t VulkanSceneManager::add_material(MaterialType type, std::int32_t offset,
                                              const std::array<float, 8>& scalar_params) {
    MaterialData material{};
    material.type = type;
    material.param_offset = offset;
    std::copy(scalar_params.begin(), scalar_params.end(), material.scalar_params);
    materials_.push_back(material);
    return static_cast<std::int32_t>(materials_.size() - 1);
}

void VulkanSceneManager::upload_spectral_params(const std::vector<float>& values) { spectral_params_ = values; }

// The range [offset, offset + size) must lie within the uploaded parameters and is computed in 64
// bits so a large offset cannot wrap; an empty values passes at any offset up to the current size.
void VulkanSceneManager::update_spectral_params(std::int32_t offset, const std::vector<float>& values) {
    if (offset < 0 || static_cast<std::uint64_t>(offset) + values.size() > spectral_params_.size()) {
        throw std::out_of_range("Vulkan spectral update is outside the buffer");
    }
    std::copy(values.begin(), values.end(), spectral_params_.begin() + offset);
}

// Resets every emitter field before setting type, direction and spectral offset, so nothing from a
// previous emitter survives.
void VulkanSceneManager::set_emitter(EmitterType type, float3 direction, std::int32_t spectral_offset) {
    const float3 unit = unit_emitter_direction(direction);
    emitter_ = EmitterData{};
    emitter_.type = type;
    emitter_.direction = unit;
    emitter_.spectral_offset = spectral_offset;
}

void VulkanSceneManager::update_emitter_direction(float3 direction) {
    emitter_.direction = unit_emitter_direction(direction);
}

// The sky offsets use -1 for unset. set_sky disables the other two; set_directional_sky keeps the
// plain sky offset and disables only the hw sky; set_hw_sky disables both others and stores its
// sun vector.
void VulkanSceneManager::set_sky(std::int32_t spectral_offset) {
    sky_spectral_offset_ = spectral_offset;
    directional_sky_offset_ = -1;
    hw_sky_spectral_offset_ = -1;
}

void VulkanSceneManager::set_directional_sky(std::int32_t spectral_offset) {
    directional_sky_offset_ = spectral_offset;
    hw_sky_spectral_offset_ = -1;
}

void VulkanSceneManager::set_hw_sky(std::int32_t spectral_offset, float3 sun) {
    hw_sky_spectral_offset_ = spectral_offset;
    sky_spectral_offset_ = -1;
    directional_sky_offset_ = -1;
    hw_sky_sun_ = sun;
}

// The count is checked before any state changes; update_tile_copies then rebuilds the top level if
// the copies differ.
void VulkanSceneManager::set_repetitive(std::int32_t count, float scene_x_size, float scene_y_size) {
    check_repetition_count(count);
    repetitive_count_ = count;
    repetitive_scene_x_size_ = scene_x_size;
    repetitive_scene_y_size_ = scene_y_size;
    update_tile_copies();
}

// emission_mode_ is 0 for none, 1 for thermal, 2 for SIF only. Enabling thermal sets 1 unless
// SIF-only mode holds 2; disabling drops to 0 only from 1, so a SIF-only 2 stays. The wavelengths
// are replaced in either case.
void VulkanSceneManager::set_thermal_mode(bool enabled, const std::vector<float>& wavelengths) {
    thermal_mode_ = enabled;
    if (enabled && !sif_only_mode_) {
        emission_mode_ = 1;
    } else if (!enabled && emission_mode_ == 1) {
        emission_mode_ = 0;
    }
    band_wavelengths_ = wavelengths;
}

// SIF-only takes precedence: enabling sets 2, disabling falls back to 1 when thermal is on, else
// 0. With set_thermal_mode this gives the same mode for the two flags in either call order;
// thermal then SIF gives 2, and SIF off again gives 1.
void VulkanSceneManager::set_sif_only_mode(bool enabled) {
    sif_only_mode_ = enabled;
    emission_mode_ = enabled ? 2 : (thermal_mode_ ? 1 : 0);
}

// Lengths are compared with n_primitives at call time, so a table set before more instances are
// added no longer matches the scene afterwards.
void VulkanSceneManager::check_primitive_table_length(PrimitiveTable table, std::uint64_t length,
                                                      std::int32_t bands) const {
    vora::check_primitive_table_length("Vulkan", table, length, bands, static_cast<std::uint64_t>(n_primitives()));
}

void VulkanSceneManager::set_primitive_temperatures(const std::vector<float>& values) {
    check_primitive_table_length(PrimitiveTable::temperatures, values.size(), 1);
    primitive_temperatures_ = values;
}

void VulkanSceneManager::set_primitive_emissivities(const std::vector<float>& values) {
    check_primitive_table_length(PrimitiveTable::emissivities, values.size(), 1);
    primitive_emissivities_ = values;
}

// n_sif_bands_ is shared by primitive spectra, instance spectra and source fields; the last setter
// wins, and clearing either kind of spectrum resets it to 0.
void VulkanSceneManager::set_primitive_sif_spectra(const std::vector<float>& spectra, std::int32_t n_sif_bands) {
    check_primitive_table_length(PrimitiveTable::sif_spectra, spectra.size(), n_sif_bands);
    primitive_sif_spectra_ = spectra;
    n_sif_bands_ = n_sif_bands;
}

void VulkanSceneManager::clear_primitive_sif_spectra() {
    primitive_sif_spectra_.clear();
    n_sif_bands_ = 0;
}

// One value per instance in each of the four arrays; every length is checked before any is stored,
// so a mismatch changes nothing.
void VulkanSceneManager::set_instance_turbid_thermal_state(const std::vector<float>& temperature_sunlit,
                                                           const std::vector<float>& temperature_shaded,
                                                           const std::vector<float>& sunlit_fraction,
                                                           const std::vector<float>& emissivity) {
    const std::size_t m = instances_.size();
    if (temperature_sunlit.size() != m || temperature_shaded.size() != m || sunlit_fraction.size() != m ||
        emissivity.size() != m) {
        throw std::invalid_argument(
            "Vulkan instance turbid thermal state: every array length must equal num_instances()");
    }
    instance_temperature_sunlit_ = temperature_sunlit;
    instance_temperature_shaded_ = temperature_shaded;
    instance_sunlit_fraction_ = sunlit_fraction;
    instance_emissivity_ = emissivity;
}

void VulkanSceneManager::clear_instance_turbid_thermal_state() {
    instance_temperature_sunlit_.clear();
    instance_temperature_shaded_.clear();
    instance_sunlit_fraction_.clear();
    instance_emissivity_.clear();
}

// Instance-major, n_sif_bands values per instance: 3 instances with 4 bands need 12 values, and a
// scene without instances accepts only an empty vector.
void VulkanSceneManager::set_instance_sif_spectra(const std::vector<float>& spectra, std::int32_t n_sif_bands) {
    if (n_sif_bands < 1) throw std::invalid_argument("Vulkan instance SIF band count must be positive");
    if (spectra.size() != static_cast<std::uint64_t>(n_sif_bands) * instances_.size()) {
        throw std::invalid_argument("Vulkan instance SIF spectrum size must equal bands * num_instances()");
    }
    instance_sif_spectra_ = spectra;
    n_sif_bands_ = n_sif_bands;
}

void VulkanSceneManager::clear_instance_sif_spectra() {
    instance_sif_spectra_.clear();
    n_sif_bands_ = 0;
}

// Sizes are checked in 64 bits with m instances, b bands, s spatial cells and t*p orientation
// bins: spatial m*b*s, orientation m*b*t*p, joint and direct joint m*b*s*t*p, bounds and grid dims
// 3*m. For m=2, b=3, s=4, t=2, p=5 that is 24, 60 and 240. Nothing is stored unless every check
// passes.
void VulkanSceneManager::set_instance_sif_source_fields(
    const std::vector<float>& spatial_spectra, const std::vector<float>& orientation_spectra,
    const std::vector<float>& joint_spectra, const std::vector<float>& direct_joint_spectra,
    const std::vector<float>& bounds_min, const std::vector<float>& bounds_max,
    const std::vector<std::int32_t>& grid_dims, std::int32_t n_sif_bands, std::int32_t spatial_cell_stride,
    std::int32_t orientation_theta_bins, std::int32_t orientation_phi_bins) {
    if (n_sif_bands < 1 || spatial_cell_stride < 1 || orientation_theta_bins < 1 || orientation_phi_bins < 1) {
        throw std::invalid_argument("Vulkan instance SIF source fields: dimensions must be positive");
    }
    const std::uint64_t m = instances_.size();
    const std::uint64_t b = static_cast<std::uint64_t>(n_sif_bands);
    const std::uint64_t s = static_cast<std::uint64_t>(spatial_cell_stride);
    const std::uint64_t tp =
        static_cast<std::uint64_t>(orientation_theta_bins) * static_cast<std::uint64_t>(orientation_phi_bins);
    if (spatial_spectra.size() != m * b * s) {
        throw std::invalid_argument("Vulkan instance SIF spatial spectra size mismatch");
    }
    if (orientation_spectra.size() != m * b * tp) {
        throw std::invalid_argument("Vulkan instance SIF orientation spectra size mismatch");
    }
    if (joint_spectra.size() != m * b * s * tp) {
        throw std::invalid_argument("Vulkan instance SIF joint spectra size mismatch");
    }
    if (direct_joint_spectra.size() != joint_spectra.size()) {
        throw std::invalid_argument("Vulkan instance SIF direct joint spectra size mismatch");
    }
    if (bounds_min.size() != 3 * m || bounds_max.size() != 3 * m || grid_dims.size() != 3 * m) {
        throw std::invalid_argument("Vulkan instance SIF bounds / grid dims size mismatch");
    }
    sif_spatial_spectra_ = spatial_spectra;
    sif_orientation_spectra_ = orientation_spectra;
    sif_joint_spectra_ = joint_spectra;
    sif_direct_joint_spectra_ = direct_joint_spectra;
    sif_bounds_min_ = bounds_min;
    sif_bounds_max_ = bounds_max;
    sif_grid_dims_ = grid_dims;
    n_sif_bands_ = n_sif_bands;
    sif_spatial_cell_stride_ = spatial_cell_stride;
    sif_orientation_theta_bins_ = orientation_theta_bins;
    sif_orientation_phi_bins_ = orientation_phi_bins;
}

// Leaves n_sif_bands_ as it is, unlike the two spectrum clears.
void VulkanSceneManager::clear_instance_sif_source_fields() {
    sif_spatial_spectra_.clear();
    sif_orientation_spectra_.clear();
    sif_joint_spectra_.clear();
    sif_direct_joint_spectra_.clear();
    sif_bounds_min_.clear();
    sif_bounds_max_.clear();
    sif_grid_dims_.clear();
    sif_spatial_cell_stride_ = 0;
    sif_orientation_theta_bins_ = 0;
    sif_orientation_phi_bins_ = 0;
}

// Validated against the material count; the media and the map replace the stored ones only after
// validation succeeds.
void VulkanSceneManager::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                  const std::vector<std::int32_t>& leaf_angle_types,
                                                  const std::vector<std::int32_t>& orientations,
                                                  const std::vector<float>& leaf_characteristic_lengths,
                                                  const std::vector<std::int32_t>& material_medium_ids) {
    ValidatedOpticalTurbidMedia validated =
        validate_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths,
                                      material_medium_ids, materials_.size());
    optical_turbid_media_ = std::move(validated.media);
    material_medium_ids_ = std::move(validated.material_medium_ids);
    // Whether an instance bounds a medium decides how the structures hold it
    // and whether the tile copies it.
    if (is_built() && !embree::same_turbid_materials(traced_medium_ids_, material_medium_ids_)) refit_ias();
}

// Sums triangles over instances, so a mesh placed three times counts three times; the sum is
// 64-bit and refused above the int range. The add paths keep every mesh id in range.
std::int32_t VulkanSceneManager::n_primitives() const {
    std::int64_t total = 0;
    for (const SceneInstance& instance : instances_) {
        total += static_cast<std::int64_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)]->indices.size());
    }
    if (total > 2147483647) throw std::overflow_error("Vulkan primitive count exceeds int range");
    return static_cast<std::int32_t>(total);
}

// Counts each mesh once, however many instances place it.
std::int32_t VulkanSceneManager::total_triangles() const {
    std::uint32_t total = 0;
    for (const auto& mesh : meshes_) total += static_cast<std::uint32_t>(mesh->indices.size());
    return static_cast<std::int32_t>(total);
}

// Prefix sums with a leading 0, one more entry than instances, so instance k owns primitives
// [offsets[k], offsets[k+1]); triangle counts 4 and 2 give {0, 4, 6}.
std::vector<std::int32_t> VulkanSceneManager::instance_primitive_offsets() const {
    std::vector<std::int32_t> offsets{0};
    std::int32_t running = 0;
    for (const SceneInstance& instance : instances_) {
        running += static_cast<std::int32_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)]->indices.size());
        offsets.push_back(running);
    }
    return offsets;
}

std::vector<std::int32_t> VulkanSceneManager::instance_triangle_counts() const {
    std::vector<std::int32_t> counts;
    counts.reserve(instances_.size());
    for (const SceneInstance& instance : instances_) {
        counts.push_back(static_cast<std::int32_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)]->indices.size()));
    }
    return counts;
}

// One world-space record per primitive in the same instance-major order, tagged with instance k,
// mesh triangle j and the mesh's material; n_primitives throws first for a scene beyond the int
// range.
std::vector<backend::PrimitiveGeometry> VulkanSceneManager::primitive_geometry() const {
    std::vector<backend::PrimitiveGeometry> records;
    records.reserve(static_cast<std::size_t>(n_primitives()));
    for (std::size_t k = 0; k < instances_.size(); ++k) {
        const SceneInstance& instance = instances_[k];
        const Mesh& mesh = *meshes_[static_cast<std::size_t>(instance.mesh_id)];
        for (std::size_t j = 0; j < mesh.indices.size(); ++j) {
            records.push_back(embree::world_primitive(instance.transform, mesh.vertices.data(), mesh.indices[j],
                                                      mesh.material_id, k, j));
        }
    }
    return records;
}

// Both this and primitive_areas go through primitive_geometry, so each call transforms the whole
// scene.
std::vector<std::int32_t> VulkanSceneManager::primitive_material_ids() const {
    std::vector<std::int32_t> ids;
    for (const backend::PrimitiveGeometry& r : primitive_geometry()) ids.push_back(r.material_id);
    return ids;
}

std::vector<float> VulkanSceneManager::primitive_areas() const {
    std::vector<float> areas;
    for (const backend::PrimitiveGeometry& r : primitive_geometry()) areas.push_back(r.area);
    return areas;
}

// Gathers a view of every mesh and each instance's mesh id and transform, computes every
// instance's outward record and slab, then hands the new slabs with the current tile copies to
// mark_copies_held_apart.
void VulkanSceneManager::compute_instance_outward() {
    std::vector<embree::TurbidMeshView> meshes;
    for (const auto& mesh : meshes_) {
        meshes.push_back(embree::turbid_mesh_view(mesh->vertices, mesh->indices));
    }
    std::vector<embree::TurbidInstanceView> instances;
    for (const SceneInstance& instance : instances_) {
        instances.push_back({instance.mesh_id, instance.transform});
    }
    instance_outward_ = embree::turbid_instance_outward(meshes, instances);
    instance_slabs_ = embree::turbid_instance_slabs(meshes, instances);
    mark_copies_held_apart(instance_slabs_, tile_copies_);
}

// Bounds over every transformed vertex of every instance, starting from ±1e30; an empty scene gets
// zero bounds, so min_height and max_height read 0.
void VulkanSceneManager::compute_bounds() {
    if (instances_.empty()) {
        bounds_min_ = {};
        bounds_max_ = {};
        return;
    }
    bounds_min_ = {1e30f, 1e30f, 1e30f};
    bounds_max_ = {-1e30f, -1e30f, -1e30f};
    for (const SceneInstance& instance : instances_) {
        for (const float3& v : meshes_[static_cast<std::size_t>(instance.mesh_id)]->vertices) {
            const float3 p = transform_point(instance.transform, v);
            bounds_min_ = {std::fmin(bounds_min_.x, p.x), std::fmin(bounds_min_.y, p.y), std::fmin(bounds_min_.z, p.z)};
            bounds_max_ = {std::fmax(bounds_max_.x, p.x), std::fmax(bounds_max_.y, p.y), std::fmax(bounds_max_.z, p.z)};
        }
    }
}

// Resets materials, spectra, media, illumination and emission modes for a new setup while keeping
// meshes, instances, acceleration structures and overrides. built_ goes false so
// build_reuse_geometry must run before tracing, and num_bands_ goes to 0 rather than the initial
// 1.
void VulkanSceneManager::clear_for_reuse() {
    materials_.clear();
    spectral_params_.clear();
    optical_turbid_media_.clear();
    material_medium_ids_.clear();
    band_wavelengths_.clear();
    sky_spectral_offset_ = -1;
    directional_sky_offset_ = -1;
    hw_sky_spectral_offset_ = -1;
    hw_sky_sun_ = {0.0f, 0.0f, 1.0f};
    emitter_ = EmitterData{};
    thermal_mode_ = false;
    emission_mode_ = 0;
    sif_only_mode_ = false;
    num_bands_ = 0;
    built_ = false;
}

// Needs a top level from an earlier build, and calls changes_.check_reusable before any refit. A
// moved instance or a changed material-to-medium map triggers refit_ias; otherwise the structures
// are kept as they stand.
void VulkanSceneManager::build_reuse_geometry() {
    if (tlas_.empty()) throw std::runtime_error("Vulkan: no acceleration structures to reuse; call build first");
    changes_.check_reusable();
    // The meshes are reused; moved instances, and those whose material a
    // medium now fills or no longer does, are placed anew.
    if (changes_.moved() || !embree::same_turbid_materials(traced_medium_ids_, material_medium_ids_)) refit_ias();
    built_ = true;
}

}  // namespace vora::vulkan
