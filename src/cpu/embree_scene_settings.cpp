/*
 * These are EmbreeSceneManager's scene setters, plus a small cache of refused occlusion grids.
 * Each mutating setter first checks its arguments without holding any lock, then takes the
 * exclusive scene lock through lock_for_change, which throws instead of waiting whenever a render
 * is counted as running. Some state is derived and must be kept current: the sun turbid
 * extinctions depend on both the turbid media and the emitter direction, so every setter of either
 * recomputes them. The render mode is worked out from the thermal and SIF-only flags together, and
 * the sky setters reset competing sky offsets to -1. Refused occlusion grids have their own mutex,
 * so const render code can record them.
 */
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/repetition_count_check.h"
#include "cpu/embree_scene_manager.h"
#include "physics/emitter_direction.h"
#include "physics/turbid_membership.h"
#include "turbid/state/turbid_commit_faults.h"

namespace vora::embree {
namespace {

// Product of the factors, or the largest value when it does not fit, so that an
// overflowing expectation never equals a real length.
std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
    // Multiplies left to right. For example, {4, 100} gives 400. A zero factor skips the overflow
    // test and makes the product 0, so zero instances expect an empty array. An overflow returns
    // the maximum at once, so a later zero is never reached: {max, 2, 0} gives max.
    std::uint64_t product = 1;
    for (const std::uint64_t factor : factors) {
        if (factor != 0 && product > std::numeric_limits<std::uint64_t>::max() / factor) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        product *= factor;
    }
    return product;
}

}  // namespace

// The running-render count is read before the lock is requested. The error message is prefixed
// with the caller's name (callers pass __func__). The returned lock is held by the caller's guard
// until the caller returns.
std::unique_lock<std::shared_mutex> EmbreeSceneManager::lock_for_change(const char* operation) {
    if (running_renders_.load() > 0) {
        throw std::runtime_error(std::string(operation) +
                                 ": the scene cannot change while a render of it is running");
    }
    return std::unique_lock(scene_guard_);
}

void EmbreeSceneManager::set_num_bands(std::int32_t bands) {
    const auto guard = lock_for_change(__func__);
    num_bands_ = bands;
}

void EmbreeSceneManager::upload_spectral_params(const std::vector<float>& values) {
    const auto guard = lock_for_change(__func__);
    spectral_params_ = values;
}

// An empty update returns before any check, so even a negative offset is accepted. The sum is
// taken in 64 bits so it cannot wrap. For example, 10 stored values, offset 8 and 3 new values
// give 11 > 10, which throws.
void EmbreeSceneManager::update_spectral_params(std::int32_t offset, const std::vector<float>& values) {
    if (values.empty()) {
        return;
    }
    if (offset < 0 || static_cast<std::uint64_t>(offset) + values.size() > spectral_params_.size()) {
        throw std::out_of_range("Embree spectral update is outside the spectral parameters");
    }
    const auto guard = lock_for_change(__func__);
    std::copy(values.begin(), values.end(), spectral_params_.begin() + offset);
}

// The eight scalars are copied into the record before locking. The returned index is the
// material's position in materials_, so the first material added gets 0.
std::int32_t EmbreeSceneManager::add_material(MaterialType type, std::int32_t param_offset,
                                              const std::array<float, 8>& scalar_params) {
    MaterialData material;
    material.type = type;
    material.param_offset = param_offset;
    for (std::size_t i = 0; i < scalar_params.size(); ++i) {
        material.scalar_params[i] = scalar_params[i];
    }
    const auto guard = lock_for_change(__func__);
    materials_.push_back(material);
    return static_cast<std::int32_t>(materials_.size() - 1);
}

void EmbreeSceneManager::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                  const std::vector<std::int32_t>& leaf_angle_types,
                                                  const std::vector<std::int32_t>& orientations,
                                                  const std::vector<float>& leaf_characteristic_lengths,
                                                  const std::vector<std::int32_t>& material_medium_ids) {
    // Validation runs before the lock is taken, against the number of materials present at this
    // moment.
    ValidatedOpticalTurbidMedia validated =
        validate_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths,
                                      material_medium_ids, materials_.size());
    const auto guard = lock_for_change(__func__);
    optical_turbid_media_ = std::move(validated.media);
    // The majorant is recomputed from the new media so it matches them.
    optical_turbid_majorant_ = vora::optical_turbid_majorant(optical_turbid_media_);
    material_medium_ids_ = std::move(validated.material_medium_ids);
    // Extinctions use the current emitter direction's z component, which is why set_emitter and
    // update_emitter_direction also recompute them.
    sun_turbid_extinctions_ =
        material_turbid_extinctions(optical_turbid_media_, material_medium_ids_, emitter_.direction.z);
    if (is_built() && !same_turbid_materials(traced_medium_ids_, material_medium_ids_)) {
        // How the built scene holds an instance depends on whether it bounds a medium.
        refit_structures();
    } else {
        // A volume meeting its own tile copies holds them apart from it.
        update_tile_copies();
    }
}

void EmbreeSceneManager::set_emitter(EmitterType type, float3 direction, std::int32_t spectral_offset) {
    // The direction is made a unit vector before locking, and the extinctions below use its z.
    const float3 unit = unit_emitter_direction(direction);
    const auto guard = lock_for_change(__func__);
    emitter_.type = type;
    emitter_.direction = unit;
    emitter_.spectral_offset = spectral_offset;
    sun_turbid_extinctions_ = material_turbid_extinctions(optical_turbid_media_, material_medium_ids_, unit.z);
}

// Only the direction changes; the emitter type and spectral offset stay as they were.
void EmbreeSceneManager::update_emitter_direction(float3 direction) {
    const float3 unit = unit_emitter_direction(direction);
    const auto guard = lock_for_change(__func__);
    emitter_.direction = unit;
    sun_turbid_extinctions_ = material_turbid_extinctions(optical_turbid_media_, material_medium_ids_, unit.z);
}

void EmbreeSceneManager::set_sensor(const SensorData& sensor) {
    const auto guard = lock_for_change(__func__);
    sensor_ = sensor;
}

// Skips lock_for_change's running-render check, so the sensor can be replaced during a render. It
// still waits for the exclusive lock.
void EmbreeSceneManager::set_sensor_of_running_render(const SensorData& sensor) {
    std::unique_lock guard(scene_guard_);
    sensor_ = sensor;
}

void EmbreeSceneManager::set_terrain_following(bool enabled) {
    const auto guard = lock_for_change(__func__);
    terrain_following_ = enabled;
}

// -1 marks a sky offset as unused. Setting the plain sky clears both the directional and hw skies.
void EmbreeSceneManager::set_sky(std::int32_t spectral_offset) {
    const auto guard = lock_for_change(__func__);
    sky_offset_ = spectral_offset;
    directional_sky_offset_ = -1;
    hw_sky_offset_ = -1;
}

// Clears only the hw sky; sky_offset_ keeps its value alongside the directional offset.
void EmbreeSceneManager::set_directional_sky(std::int32_t spectral_offset) {
    const auto guard = lock_for_change(__func__);
    directional_sky_offset_ = spectral_offset;
    hw_sky_offset_ = -1;
}

// Clears both other sky offsets and stores the sun vector used with this sky.
void EmbreeSceneManager::set_hw_sky(std::int32_t spectral_offset, float3 sun) {
    const auto guard = lock_for_change(__func__);
    hw_sky_offset_ = spectral_offset;
    hw_sky_sun_ = sun;
    sky_offset_ = -1;
    directional_sky_offset_ = -1;
}

// The count is checked before locking. When lattices exist the whole scene is rebuilt, and the
// tile copies are updated in every case.
void EmbreeSceneManager::set_repetitive(std::int32_t count, float tile_x, float tile_y) {
    check_repetition_count(count);
    const auto guard = lock_for_change(__func__);
    repetition_count_ = count;
    tile_size_x_ = tile_x;
    tile_size_y_ = tile_y;
    if (!lattices_.empty()) {
        // The lattices' tile copies follow the tile.
        build_scene();
    }
    update_tile_copies();
}

// Tile sizes count only when repetition is on and both sizes are positive; otherwise they are
// stored as 0. For example, count 0 with 10 x 10 tiles gives the key (revision, direction, 0, 0),
// so every untiled setup of one geometry revision shares keys.
EmbreeSceneManager::RefusedOcclusionGrid EmbreeSceneManager::occlusion_grid_key(float3 direction) const {
    const bool tiled = repetition_count_ > 0 && tile_size_x_ > 0.0f && tile_size_y_ > 0.0f;
    return {geometry_build_revision_, direction, tiled ? tile_size_x_ : 0.0f, tiled ? tile_size_y_ : 0.0f};
}

// Directions must match component by component exactly, so one that differs only by rounding is
// not recognized as refused.
bool EmbreeSceneManager::occlusion_grid_refused(float3 direction) const {
    const RefusedOcclusionGrid key = occlusion_grid_key(direction);
    const std::lock_guard lock(refused_grids_guard_);
    return std::any_of(refused_grids_.begin(), refused_grids_.end(), [&](const RefusedOcclusionGrid& refused) {
        return refused.revision == key.revision && refused.direction.x == key.direction.x &&
               refused.direction.y == key.direction.y && refused.direction.z == key.direction.z &&
               refused.tile_x == key.tile_x && refused.tile_y == key.tile_y;
    });
}

void EmbreeSceneManager::refuse_occlusion_grid(float3 direction) const {
    // A handful of directions per render (the sun, a forward render's views);
    // those of an earlier geometry never match again.
    constexpr std::size_t kept = 64;
    const std::lock_guard lock(refused_grids_guard_);
    // Entries from other geometry revisions are dropped first. Only then is the size limit
    // applied, by removing the oldest entry at the front.
    std::erase_if(refused_grids_,
                  [&](const RefusedOcclusionGrid& refused) { return refused.revision != geometry_build_revision_; });
    if (refused_grids_.size() >= kept) {
        refused_grids_.erase(refused_grids_.begin());
    }
    // No check for an equal key is made, so refusing the same direction twice stores it twice.
    refused_grids_.push_back(occlusion_grid_key(direction));
}

void EmbreeSceneManager::set_measurement_plane(float height) {
    const auto guard = lock_for_change(__func__);
    measurement_plane_ = height;
}

// With SIF-only on, enabling thermal leaves the mode as sif_only; turning SIF-only off later then
// selects thermal. Disabling thermal changes the mode only when it was thermal. The wavelengths
// are stored either way.
void EmbreeSceneManager::set_thermal_mode(bool enabled, const std::vector<float>& wavelengths) {
    const auto guard = lock_for_change(__func__);
    thermal_mode_ = enabled;
    if (enabled && !sif_only_mode_) {
        render_mode_ = RenderMode::thermal;
    } else if (!enabled && render_mode_ == RenderMode::thermal) {
        render_mode_ = RenderMode::optical;
    }
    band_wavelengths_ = wavelengths;
}

void EmbreeSceneManager::set_sif_only_mode(bool enabled) {
    const auto guard = lock_for_change(__func__);
    sif_only_mode_ = enabled;
    if (enabled) {
        render_mode_ = RenderMode::sif_only;
    } else {
        // Turning SIF-only off falls back to thermal or optical according to the stored thermal
        // flag.
        render_mode_ = thermal_mode_ ? RenderMode::thermal : RenderMode::optical;
    }
}

void EmbreeSceneManager::check_primitive_table_length(PrimitiveTable table, std::uint64_t length,
                                                      std::int32_t bands) const {
    // The shared check gets the "Embree" label and the current primitive count; what a table must
    // measure is decided there.
    vora::check_primitive_table_length("Embree", table, length, bands, static_cast<std::uint64_t>(n_primitives()));
}

void EmbreeSceneManager::set_primitive_emissivities(const std::vector<float>& values) {
    // One emissivity per primitive.
    check_primitive_table_length(PrimitiveTable::emissivities, values.size(), 1);
    const auto guard = lock_for_change(__func__);
    primitive_emissivities_ = values;
}

void EmbreeSceneManager::clear_primitive_emissivities() {
    const auto guard = lock_for_change(__func__);
    primitive_emissivities_.clear();
}

void EmbreeSceneManager::set_primitive_temperatures(const std::vector<float>& values) {
    check_primitive_table_length(PrimitiveTable::temperatures, values.size(), 1);
    const auto guard = lock_for_change(__func__);
    primitive_temperatures_ = values;
}

void EmbreeSceneManager::clear_primitive_temperatures() {
    const auto guard = lock_for_change(__func__);
    primitive_temperatures_.clear();
}

void EmbreeSceneManager::set_primitive_sif_spectra(const std::vector<float>& spectra, std::int32_t n_sif_bands) {
    // The expected length is checked per primitive with n_sif_bands values each, before locking.
    check_primitive_table_length(PrimitiveTable::sif_spectra, spectra.size(), n_sif_bands);
    const auto guard = lock_for_change(__func__);
    primitive_sif_spectra_ = spectra;
    primitive_sif_band_count_ = n_sif_bands;
}

void EmbreeSceneManager::clear_primitive_sif_spectra() {
    const auto guard = lock_for_change(__func__);
    primitive_sif_spectra_.clear();
    primitive_sif_band_count_ = 0;
}

void EmbreeSceneManager::set_instance_turbid_thermal_state(const std::vector<float>& temperature_sunlit,
                                                           const std::vector<float>& temperature_shaded,
                                                           const std::vector<float>& sunlit_fraction,
                                                           const std::vector<float>& emissivity) {
    // Each of the four arrays needs exactly one value per instance, so with no instances only
    // empty arrays pass.
    const std::size_t count = instances_.size();
    if (temperature_sunlit.size() != count || temperature_shaded.size() != count ||
        sunlit_fraction.size() != count || emissivity.size() != count) {
        throw std::invalid_argument(
            "Embree instance turbid thermal state: every array length must equal num_instances()");
    }
    const auto guard = lock_for_change(__func__);
    instance_turbid_thermal_ =
        InstanceTurbidThermalState{temperature_sunlit, temperature_shaded, sunlit_fraction, emissivity};
}

void EmbreeSceneManager::clear_instance_turbid_thermal_state() {
    const auto guard = lock_for_change(__func__);
    instance_turbid_thermal_ = InstanceTurbidThermalState{};
}

void EmbreeSceneManager::set_instance_sif_spectra(const std::vector<float>& spectra, std::int32_t n_sif_bands) {
    if (n_sif_bands < 1) {
        throw std::invalid_argument("Embree instance SIF band count must be positive");
    }
    // The expected length is bands times instances, saturating. For example, 4 bands and 100
    // instances give 400; an overflowing product can never equal a real size.
    if (spectra.size() != saturating_product({static_cast<std::uint64_t>(n_sif_bands), instances_.size()})) {
        throw std::invalid_argument("Embree instance SIF spectrum size must equal bands * num_instances()");
    }
    const auto guard = lock_for_change(__func__);
    instance_sif_spectra_ = spectra;
    instance_sif_band_count_ = n_sif_bands;
}

void EmbreeSceneManager::clear_instance_sif_spectra() {
    const auto guard = lock_for_change(__func__);
    instance_sif_spectra_.clear();
    instance_sif_band_count_ = 0;
}

void EmbreeSceneManager::set_instance_sif_source_fields(
    const std::vector<float>& spatial_spectra, const std::vector<float>& orientation_spectra,
    const std::vector<float>& joint_spectra, const std::vector<float>& direct_joint_spectra,
    const std::vector<float>& bounds_min, const std::vector<float>& bounds_max,
    const std::vector<std::int32_t>& grid_dims, std::int32_t n_sif_bands, std::int32_t spatial_cell_stride,
    std::int32_t orientation_theta_bins, std::int32_t orientation_phi_bins) {
    if (n_sif_bands < 1 || spatial_cell_stride < 1 || orientation_theta_bins < 1 || orientation_phi_bins < 1) {
        throw std::invalid_argument("Embree instance SIF source fields: dimensions must be positive");
    }
    const std::uint64_t instances = instances_.size();
    const auto bands = static_cast<std::uint64_t>(n_sif_bands);
    const auto stride = static_cast<std::uint64_t>(spatial_cell_stride);
    const auto theta = static_cast<std::uint64_t>(orientation_theta_bins);
    const auto phi = static_cast<std::uint64_t>(orientation_phi_bins);
    // Joint and direct-joint tables share one length: bands x instances x stride x phi x theta.
    const std::uint64_t joint_size = saturating_product({bands, instances, stride, phi, theta});
    if (spatial_spectra.size() != saturating_product({bands, instances, stride}) ||
        orientation_spectra.size() != saturating_product({bands, instances, phi, theta}) ||
        joint_spectra.size() != joint_size || direct_joint_spectra.size() != joint_size ||
        bounds_min.size() != 3 * instances || bounds_max.size() != 3 * instances ||
        grid_dims.size() != 3 * instances) {
        throw std::invalid_argument("Embree instance SIF source fields: array length mismatch");
    }
    // Each instance's grid must have every dimension at least 1 and must fit its cells in the
    // stride. For example, 4 x 4 x 2 = 32 cells needs a stride of at least 32.
    for (std::uint64_t i = 0; i < instances; ++i) {
        const std::int32_t nx = grid_dims[3 * i];
        const std::int32_t ny = grid_dims[3 * i + 1];
        const std::int32_t nz = grid_dims[3 * i + 2];
        if (nx < 1 || ny < 1 || nz < 1 ||
            saturating_product({static_cast<std::uint64_t>(nx), static_cast<std::uint64_t>(ny),
                                static_cast<std::uint64_t>(nz)}) > stride) {
            throw std::invalid_argument("Embree instance SIF source fields: invalid instance grid");
        }
    }
    const auto guard = lock_for_change(__func__);
    instance_sif_source_fields_ = InstanceSifSourceFields{spatial_spectra, orientation_spectra, joint_spectra,
                                                          direct_joint_spectra, bounds_min, bounds_max, grid_dims};
    // The stride and bin counts are stored with the fields; clearing resets them to 0.
    sif_spatial_cell_stride_ = spatial_cell_stride;
    sif_orientation_theta_bins_ = orientation_theta_bins;
    sif_orientation_phi_bins_ = orientation_phi_bins;
}

void EmbreeSceneManager::clear_instance_sif_source_fields() {
    const auto guard = lock_for_change(__func__);
    instance_sif_source_fields_ = InstanceSifSourceFields{};
    sif_spatial_cell_stride_ = 0;
    sif_orientation_theta_bins_ = 0;
    sif_orientation_phi_bins_ = 0;
}

// Takes no lock. It passes this manager's armed commit failure and the stage name, under the
// "Embree" label, to the shared helper.
void EmbreeSceneManager::fail_turbid_commit_if(std::string_view stage) {
    fail_armed_turbid_commit(turbid_residency_.armed_commit_failure, stage, "Embree");
}

}  // namespace vora::embree
