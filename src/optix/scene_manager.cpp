/*
 * Holds SceneManager's host-side scene state and the setters that feed it: meshes, instances,
 * materials, spectral parameters, turbid media, emitter, sky and run modes. Adders validate their
 * input before storing it and note the change, so the next build or refit knows what to redo. The
 * emitter and spectral setters write straight to device memory when a device copy already exists.
 * Uploading turbid media chains the medium table, the per-material map with sun extinctions
 * appended, and per-instance outward records and slabs.
 */
#include "optix/scene_manager.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/repetition_count_check.h"
#include "cpu/material_value_checks.h"
#include "optix/device_upload.h"
#include "physics/emitter_direction.h"
#include "physics/instance_transform.h"
#include "physics/mesh_validation.h"
#include "physics/spectral_ranges.h"
#include "physics/turbid_clear_exit.h"

namespace vora {

// Negative ids are rejected too; for example, id 3 with 3 meshes is outside [0, 3).
void backend::validate_instance_mesh_id(int mesh_id, std::size_t mesh_count) {
    if (mesh_id < 0 || static_cast<std::size_t>(mesh_id) >= mesh_count) {
        throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                                std::to_string(mesh_count) + ")");
    }
}

SceneManager::SceneManager(OptiXContext& context) : context_(context) {}

// Frees device memory only; host vectors go with the object.
SceneManager::~SceneManager() { free_gpu(); }

// Returns the new mesh's index; its GAS is built only at the next build.
int SceneManager::add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                           const std::vector<int3>& triangles, int material_id) {
    backend::validate_mesh(vertices, normals, triangles, meshes_.size());
    meshes_.push_back(backend::MeshGeometry{vertices, normals, triangles, material_id});
    changes_.note_added();
    primitive_tables_dirty_ = true;
    return static_cast<int>(meshes_.size()) - 1;
}

int SceneManager::add_instance(int mesh_id, const float* xform) {
    backend::validate_instance_mesh_id(mesh_id, meshes_.size());
    if (xform == nullptr) {
        throw std::invalid_argument("instance transform must not be null");
    }
    // Checked before anything changes, so a rejected transform adds nothing.
    embree::check_new_instance_transform(xform, instances_.size());
    backend::SceneInstance instance;
    instance.mesh_id = mesh_id;
    std::copy(xform, xform + 12, instance.xform);
    instances_.push_back(instance);
    changes_.note_added();
    primitive_tables_dirty_ = true;
    return static_cast<int>(instances_.size()) - 1;
}

int SceneManager::add_instance(int mesh_id, float x, float y, float z, float scale) {
    // Row-major 3x4 matrix with the uniform scale on the diagonal and the offset in the last
    // column. For example, (1, 2, 3, 0.5) places the mesh at half size at (1, 2, 3).
    const float xform[12] = {scale, 0.0f, 0.0f, x, 0.0f, scale, 0.0f, y, 0.0f, 0.0f, scale, z};
    return add_instance(mesh_id, xform);
}

// Every transform is checked before any is stored, so one bad transform adds none of them. A zero
// count returns the next index without checking mesh_id.
int SceneManager::add_instances_xform(int mesh_id, const float* xforms, std::size_t count) {
    const int first = static_cast<int>(instances_.size());
    if (count == 0) {
        return first;
    }
    backend::validate_instance_mesh_id(mesh_id, meshes_.size());
    if (xforms == nullptr) {
        throw std::invalid_argument("instance transforms must not be null");
    }
    for (std::size_t i = 0; i < count; ++i) {
        embree::check_new_instance_transform(xforms + 12 * i, instances_.size() + i);
    }
    instances_.reserve(instances_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        backend::SceneInstance instance;
        instance.mesh_id = mesh_id;
        std::copy(xforms + 12 * i, xforms + 12 * (i + 1), instance.xform);
        instances_.push_back(instance);
    }
    changes_.note_added();
    primitive_tables_dirty_ = true;
    return first;
}

int SceneManager::add_material(MaterialType type, int param_offset) {
    MaterialData record{};
    record.type = type;
    record.param_offset = param_offset;
    materials_.push_back(record);
    // The device table is copied at build.
    built_ = false;
    return static_cast<int>(materials_.size()) - 1;
}

void SceneManager::set_num_bands(int n) {
    if (n > 128) {
        throw std::runtime_error("num_bands=" + std::to_string(n) +
                                 " exceeds GPU limit of 128. Use spectral batching to simulate more bands.");
    }
    num_bands_ = n;
}

void SceneManager::upload_spectral_params(const std::vector<float>& params) {
    // spectral_count_ bounds later update_spectral_params calls; the host copy feeds the material
    // fraction checks in check_render_reads.
    free_device(spectral_device_);
    spectral_count_ = static_cast<int>(params.size());
    replace_device_copy(spectral_device_, params, "spectral alloc", "spectral upload");
    spectral_host_ = params;
}

void SceneManager::update_spectral_params(int offset, const std::vector<float>& params) {
    if (spectral_device_ == nullptr) {
        throw std::runtime_error("Spectral params not uploaded yet");
    }
    // A range outside the uploaded array is refused by the copy check.
    if (offset < 0 || static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(params.size()) > spectral_count_) {
        check_cuda_call(cudaErrorInvalidValue, "spectral update");
    }
    check_cuda_call(cudaMemcpy(spectral_device_ + offset, params.data(), params.size() * sizeof(float),
                               cudaMemcpyHostToDevice),
                    "spectral update");
    // The host copy mirrors the device copy, so later checks read the updated values.
    std::copy(params.begin(), params.end(), spectral_host_.begin() + offset);
}

void SceneManager::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                            const std::vector<std::int32_t>& leaf_angle_types,
                                            const std::vector<std::int32_t>& orientations,
                                            const std::vector<float>& leaf_characteristic_lengths,
                                            const std::vector<std::int32_t>& material_medium_ids) {
    ValidatedOpticalTurbidMedia validated =
        validate_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths,
                                      material_medium_ids, materials_.size());
    // material_medium_map_ gives each material's medium index; −1 marks no medium.
    optical_media_ = std::move(validated.media);
    material_medium_map_ = std::move(validated.material_medium_ids);
    // The device copies are made at build or refit: a built scene whose
    // geometry is current is refitted at once, as on the other backends.
    media_on_device_ = false;
    if (built_ && changes_.current() && instance_buffer_ != nullptr && ias_update_buffer_ != nullptr) {
        refit_ias();
    }
}

void SceneManager::upload_optical_turbid_media() {
    // The programs find the majorant behind the records.
    std::vector<OpticalTurbidMediumData> records = optical_media_;
    if (!records.empty()) {
        // The majorant is appended after the media, so 3 media upload 4 records; with no media
        // nothing is appended.
        records.push_back(optical_turbid_majorant(optical_media_));
    }
    replace_device_copy(optical_media_device_, records, "optical turbid medium alloc",
                        "optical turbid medium upload");
    upload_material_medium_map();
    upload_instance_outward();
    // Lets update_device_emitter refresh the sun-dependent map later.
    media_on_device_ = true;
}

void SceneManager::upload_material_medium_map() {
    // The programs look up every material in the map: materials added after
    // the media were set have none. Behind it (one entry a material, where
    // the programs find it), each material's extinction along the sun and
    // the sun's vertical component it holds for.
    std::vector<std::int32_t> map = material_medium_map_;
    if (!map.empty()) {
        // Pads materials added after the media with −1; for example, 5 materials and a 3-entry map
        // give [m0, m1, m2, −1, −1].
        map.resize(materials_.size(), -1);
        std::vector<float> sun = material_turbid_extinctions(optical_media_, map, emitter_.direction.z);
        sun.push_back(emitter_.direction.z);
        map.resize(materials_.size() + sun.size());
        // The floats are stored bit for bit in the int32 tail, so the map ends up with materials +
        // extinctions entries, the last one being the sun's z.
        std::memcpy(map.data() + materials_.size(), sun.data(), sun.size() * sizeof(float));
    }
    replace_device_copy(material_medium_map_device_, map, "material medium map alloc", "material medium map upload");
}

void SceneManager::upload_instance_outward() {
    // The outward record of every instance's boundary mesh, for the media's
    // enter and leave rule and the walks' clear exits.
    instance_outward_.assign(instances_.size(), 0);
    // Without media, every instance gets 0 and no slabs, but both device arrays are still
    // replaced.
    if (!optical_media_.empty()) {
        instance_outward_ = embree::turbid_instance_outward(embree::turbid_mesh_views(meshes_),
                                                            embree::turbid_instance_views(instances_));
    }
    replace_device_copy(instance_outward_device_, instance_outward_, "instance outward alloc",
                        "instance outward upload");
    instance_slabs_.clear();
    if (!optical_media_.empty()) {
        instance_slabs_ = embree::turbid_instance_slabs(embree::turbid_mesh_views(meshes_),
                                                        embree::turbid_instance_views(instances_));
    }
    replace_device_copy(instance_slabs_device_, instance_slabs_, "instance slabs alloc", "instance slabs upload");
}

void SceneManager::clear_optical_turbid_media() {
    free_device(optical_media_device_);
    free_device(material_medium_map_device_);
    free_device(instance_outward_device_);
    instance_outward_.clear();
    free_device(instance_slabs_device_);
    instance_slabs_.clear();
    optical_media_.clear();
    material_medium_map_.clear();
}

void SceneManager::set_emitter(EmitterType type, float3 direction, int spectral_offset) {
    const float3 unit = unit_emitter_direction(direction);
    emitter_ = EmitterData{};
    emitter_.type = type;
    emitter_.direction = unit;
    emitter_.spectral_offset = spectral_offset;
    // A built scene takes the new sun at once, as on the other backends; an
    // unbuilt one copies it at build.
    if (emitter_device_ != nullptr) {
        update_device_emitter();
    }
}

// Always allocates a new device copy; after build, set_emitter and update_emitter_direction write
// into it in place.
void SceneManager::upload_emitter() {
    free_device(emitter_device_);
    void* allocated = nullptr;
    check_cuda_call(cudaMalloc(&allocated, sizeof(EmitterData)), "emit");
    emitter_device_ = static_cast<EmitterData*>(allocated);
    check_cuda_call(cudaMemcpy(emitter_device_, &emitter_, sizeof(EmitterData), cudaMemcpyHostToDevice), "emit");
}

void SceneManager::update_emitter_direction(float3 direction) {
    emitter_.direction = unit_emitter_direction(direction);
    update_device_emitter();
}

void SceneManager::update_device_emitter() {
    if (emitter_device_ != nullptr) {
        check_cuda_call(cudaMemcpy(emitter_device_, &emitter_, sizeof(EmitterData), cudaMemcpyHostToDevice),
                        "emitter update");
    }
    // The map holds extinctions along the sun, so a new direction recomputes it once media are on
    // the device.
    if (media_on_device_) {
        upload_material_medium_map();
    }
}

// −1 marks a sky kind as unset. set_sky clears the directional and hw offsets, set_directional_sky
// clears only hw, and set_hw_sky clears the other two.
void SceneManager::set_sky(int spectral_offset) {
    sky_offset_ = spectral_offset;
    directional_sky_offset_ = -1;
    hw_sky_offset_ = -1;
}

void SceneManager::set_directional_sky(int spectral_offset) {
    directional_sky_offset_ = spectral_offset;
    hw_sky_offset_ = -1;
}

void SceneManager::set_hw_sky(int spectral_offset, float3 sun_direction) {
    hw_sky_offset_ = spectral_offset;
    hw_sky_sun_ = sun_direction;
    sky_offset_ = -1;
    directional_sky_offset_ = -1;
}

// The count is validated before it is stored. Existing lattices are rebuilt with the IAS, and tile
// copies are planned again in either case.
void SceneManager::set_repetitive(int num_repetitions, float scene_x_size, float scene_y_size) {
    check_repetition_count(num_repetitions);
    repetitions_ = num_repetitions;
    tile_x_ = scene_x_size;
    tile_y_ = scene_y_size;
    if (!lattices_.empty()) {
        // The lattices' tile copies follow the tile.
        rebuild_ias();
    }
    build_tile_copies();
}

// SIF-only takes precedence: both flags set give mode 2, thermal alone gives 1, and neither gives
// 0.
void SceneManager::update_run_mode() { run_mode_ = sif_only_ ? 2 : thermal_ ? 1 : 0; }

void SceneManager::set_thermal_mode(bool enabled, const std::vector<float>& wavelengths) {
    thermal_ = enabled;
    update_run_mode();
    thermal_wavelengths_ = wavelengths;
    free_device(thermal_wavelengths_device_);
    replace_device_copy(thermal_wavelengths_device_, thermal_wavelengths_, "allocate thermal wavelengths",
                        "upload thermal wavelengths");
}

void SceneManager::set_sif_only_mode(bool enabled) {
    sif_only_ = enabled;
    update_run_mode();
}

void SceneManager::check_render_reads(std::uint8_t run_mode) const {
    SpectralReads reads;
    // Spectral reads are bounded by spectral_count_ only once parameters are on the device,
    // otherwise by 0. has_sun is false only for an all-zero direction.
    reads.size = spectral_device_ != nullptr ? static_cast<std::size_t>(spectral_count_) : 0;
    reads.has_sun = emitter_.direction.x != 0.0f || emitter_.direction.y != 0.0f || emitter_.direction.z != 0.0f;
    reads.sun_offset = emitter_.spectral_offset;
    reads.directional_sky_offset = directional_sky_offset_;
    reads.hw_sky_offset = hw_sky_offset_;
    reads.sky_offset = sky_offset_;
    reads.materials = &materials_;
    std::vector<std::int32_t> surfaces;
    // Surface materials are gathered per instance, so a mesh used twice contributes its material
    // twice.
    for (const backend::SceneInstance& instance : instances_) {
        surfaces.push_back(meshes_[static_cast<std::size_t>(instance.mesh_id)].material_id);
    }
    std::vector<std::int32_t> leaves;
    for (const OpticalTurbidMediumData& medium : optical_media_) {
        leaves.push_back(medium.material_id);
    }
    reads.used_materials = surfaces;
    reads.used_materials.insert(reads.used_materials.end(), leaves.begin(), leaves.end());
    reads.thermal_wavelengths = thermal_wavelengths_.size();
    check_spectral_reads(reads, num_bands_, run_mode);
    embree::check_material_fractions(materials_, reads.used_materials, spectral_host_.data(), reads.size, num_bands_,
                                     run_mode != thermal_run_mode);
    if (run_mode == thermal_run_mode) {
        const auto primitives = static_cast<std::size_t>(n_primitives());
        // In thermal mode, surface material temperatures are checked only when per-primitive
        // temperatures do not cover every primitive. Leaf material temperatures are checked only
        // when instance_turbid_state_[0] is empty.
        if (!primitive_temperatures_.empty() && primitive_temperatures_.size() == primitives) {
            surfaces.clear();
        }
        if (!instance_turbid_state_[0].empty()) {
            leaves.clear();
        }
        embree::check_material_temperatures(materials_, surfaces, leaves);
    }
}

// Resets materials, sky, emitter, spectra, modes, band count and media, but keeps meshes,
// instances and acceleration structures. built_ becomes false, and build_reuse_gas uploads
// materials, emitter and media again.
void SceneManager::clear_for_reuse() {
    materials_.clear();
    free_device(materials_device_);
    sky_offset_ = -1;
    directional_sky_offset_ = -1;
    hw_sky_offset_ = -1;
    hw_sky_sun_ = float3{0.0f, 0.0f, 1.0f};
    emitter_ = EmitterData{};
    free_device(emitter_device_);
    free_device(spectral_device_);
    spectral_count_ = 0;
    spectral_host_.clear();
    free_device(thermal_wavelengths_device_);
    sif_only_ = false;
    thermal_ = false;
    run_mode_ = 0;
    thermal_wavelengths_.clear();
    num_bands_ = 0;
    clear_optical_turbid_media();
    built_ = false;
}

}  // namespace vora
