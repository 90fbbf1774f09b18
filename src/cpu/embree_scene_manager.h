#pragma once

// The CPU scene: triangle meshes placed as instances and traced with Embree,
// with the materials, spectra, illumination, sensor, tiling, optical turbid
// media and per-primitive overrides that the CPU renderers read.

#include <array>
#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/primitive_tables.h"
#include "physics/mesh_validation.h"
#include "physics/optical_turbid_medium.h"
#include "physics/turbid_membership.h"
#include "physics/periodic_scene_check.h"
#include "physics/periodic_tile.h"
#include "physics/scene_records.h"
#include "physics/traced_placement.h"
#include "physics/turbid_lattice_build.h"
#include "physics/surface_hit.h"
#include "platform/embree.h"
#include "platform/watertight_copy.h"
#include "process/energy_balance_process_request.h"
#include "process/joint_thermo_physiology_state.h"
#include "process/photosynthesis_dynamic_request.h"
#include "process/photosynthesis_static_request.h"
#include "process/physiology_request.h"
#include "process/sif_process_request.h"
#include "process/sif_source_assembly_request.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/state/turbid_field_storage.h"
#include "turbid/state/turbid_residency.h"
#include "turbid/state/turbid_state_storage.h"

namespace vora::embree {

class DirectionalOcclusionGrid;

// Axis-aligned scene box of the last build or refit.
struct SceneBounds {
    float max_height = 0.0f;
    float min_height = 0.0f;
    float x_min = 0.0f;
    float x_max = 0.0f;
    float y_min = 0.0f;
    float y_max = 0.0f;
};

enum class RenderMode : std::uint8_t { optical = 0, thermal = 1, sif_only = 2 };

struct InstanceSifSourceFields {
    std::vector<float> spatial_spectra;
    std::vector<float> orientation_spectra;
    std::vector<float> joint_spectra;
    std::vector<float> direct_joint_spectra;
    std::vector<float> bounds_min;
    std::vector<float> bounds_max;
    std::vector<std::int32_t> grid_dims;
};

struct InstanceTurbidThermalState {
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> emissivity;
};

class EmbreeSceneManager {
    friend class SceneRenderScope;

public:
    // One entry per geometry of the top-level scene, indexed by its identifier.
    struct InstanceInfo {
        std::int32_t mesh_id = 0;
        std::int32_t material_id = 0;
        std::int32_t primitive_offset = 0;
        // The geometry holds the mesh's own triangles (an instance placed by
        // the identity) rather than an Embree instance of the mesh's scene.
        bool flattened = false;
        // The geometry holds the mesh's triangles placed by the instance's
        // transform (a turbid medium's scale and translation).
        bool placed_in_world = false;
    };

    EmbreeSceneManager();
    ~EmbreeSceneManager();
    EmbreeSceneManager(const EmbreeSceneManager&) = delete;
    EmbreeSceneManager& operator=(const EmbreeSceneManager&) = delete;

    // Geometry, instances and build.
    std::int32_t add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                          const std::vector<int3>& triangles, std::int32_t material_id);
    std::int32_t add_instance(std::int32_t mesh_id, const float* xform);
    std::int32_t add_instance(std::int32_t mesh_id, float x, float y, float z, float scale);
    std::int32_t add_instances_xform(std::int32_t mesh_id, const float* xforms, std::size_t count);
    void update_instance_transform(std::int32_t id, const float* xform);
    void build();
    void refit_ias();
    void clear_for_reuse();
    void build_reuse_gas();
    std::int32_t total_triangles() const;
    std::int32_t n_primitives() const;
    std::vector<std::int32_t> instance_triangle_counts() const;
    std::vector<std::int32_t> instance_primitive_offsets() const;

    // Materials, spectra and optical turbid media.
    void set_num_bands(std::int32_t bands);
    void upload_spectral_params(const std::vector<float>& values);
    void update_spectral_params(std::int32_t offset, const std::vector<float>& values);
    std::int32_t add_material(MaterialType type, std::int32_t param_offset,
                              const std::array<float, 8>& scalar_params = {});
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<std::int32_t>& leaf_angle_types,
                                  const std::vector<std::int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<std::int32_t>& material_medium_ids);

    // Illumination, sensor and tiling.
    void set_emitter(EmitterType type, float3 direction, std::int32_t spectral_offset);
    void update_emitter_direction(float3 direction);
    void set_sensor(const SensorData& sensor);
    // Moves the camera for the next pass of a render that holds the scene
    // (the BRF render), which other changes cannot do while it runs.
    void set_sensor_of_running_render(const SensorData& sensor);
    void set_terrain_following(bool enabled);
    void set_sky(std::int32_t spectral_offset);
    void set_directional_sky(std::int32_t spectral_offset);
    void set_hw_sky(std::int32_t spectral_offset, float3 sun);
    void set_repetitive(std::int32_t count, float tile_x, float tile_y);
    void set_measurement_plane(float height);

    // Render modes.
    void set_thermal_mode(bool enabled, const std::vector<float>& wavelengths);
    void set_sif_only_mode(bool enabled);

    // Per-primitive and per-instance overrides.
    // The setters' refusal of a table of `length` values (`bands` per primitive for SIF spectra).
    void check_primitive_table_length(PrimitiveTable table, std::uint64_t length, std::int32_t bands) const;
    void set_primitive_emissivities(const std::vector<float>& values);
    void clear_primitive_emissivities();
    void set_primitive_temperatures(const std::vector<float>& values);
    void clear_primitive_temperatures();
    void set_primitive_sif_spectra(const std::vector<float>& spectra, std::int32_t n_sif_bands);
    void clear_primitive_sif_spectra();
    void set_instance_turbid_thermal_state(const std::vector<float>& temperature_sunlit,
                                           const std::vector<float>& temperature_shaded,
                                           const std::vector<float>& sunlit_fraction,
                                           const std::vector<float>& emissivity);
    void clear_instance_turbid_thermal_state();
    void set_instance_sif_spectra(const std::vector<float>& spectra, std::int32_t n_sif_bands);
    void clear_instance_sif_spectra();
    void set_instance_sif_source_fields(const std::vector<float>& spatial_spectra,
                                        const std::vector<float>& orientation_spectra,
                                        const std::vector<float>& joint_spectra,
                                        const std::vector<float>& direct_joint_spectra,
                                        const std::vector<float>& bounds_min, const std::vector<float>& bounds_max,
                                        const std::vector<std::int32_t>& grid_dims, std::int32_t n_sif_bands,
                                        std::int32_t spatial_cell_stride, std::int32_t orientation_theta_bins,
                                        std::int32_t orientation_phi_bins);
    void clear_instance_sif_source_fields();

    // Ray queries on the built scene; safe to call from many threads at once.
    backend::RayHit trace_ray(float3 origin, float3 direction, float t_min, float t_max) const;
    // Shadow rays count hits beyond this distance.
    static constexpr float shadow_t_min = 1e-4f;
    // A grid along the same direction answers the shadow rays it can; Embree the others.
    bool trace_shadow(float3 origin, float3 direction, float t_max,
                      const DirectionalOcclusionGrid* grid = nullptr) const {
        return trace_shadow(origin, direction, shadow_t_min, t_max, grid);
    }
    bool trace_shadow(float3 origin, float3 direction, float t_min, float t_max,
                      const DirectionalOcclusionGrid* grid) const;
    bool occluded_periodic(float3 origin, float3 direction, const DirectionalOcclusionGrid* grid = nullptr) const;
    // The same queries in a periodic scene whose geometry crosses the tile
    // faces: the copies of the instances shifted by one tile that reach into
    // the tile are met as well. The walks that wrap at the tile faces trace
    // with these.
    backend::RayHit trace_tiled(float3 origin, float3 direction, float t_min, float t_max) const;
    // The same, ignoring the faces skip lists within its window, and passing
    // those of passage's instance (when given), the nearest of which it notes.
    backend::RayHit trace_ray(float3 origin, float3 direction, float t_min, float t_max, const TurbidSkip* skip,
                              TurbidPassage* passage = nullptr) const {
        return trace_scene(top_scene_for(origin, direction), nullptr, origin, direction, t_min, t_max, skip,
                           passage);
    }
    // trace_ray for a lidar pulse: tested watertight whatever its direction
    // where turbid triangles held in world coordinates fill a medium that
    // meets another (scans run on regular grids, along the lines where their
    // faces meet).
    backend::RayHit trace_pulse(float3 origin, float3 direction, float t_min, float t_max,
                                const TurbidSkip* skip = nullptr) const {
        return trace_scene(pulse_watertight_ ? watertight_top_scene() : top_scene_for(origin, direction), nullptr,
                           origin, direction, t_min, t_max, skip);
    }
    backend::RayHit trace_tiled(float3 origin, float3 direction, float t_min, float t_max,
                                const TurbidSkip* skip) const;
    bool trace_shadow_tiled(float3 origin, float3 direction, float t_min, float t_max,
                            const DirectionalOcclusionGrid* grid = nullptr) const;
    // The same queries for up to embree_api::packet_size rays that start close
    // together and run nearly parallel, traced as one packet; lanes whose
    // active flag is false are left as they are.
    void trace_ray_packet(std::int32_t count, const float3* origins, const float3* directions, const bool* active,
                          const float* t_min, const float* t_max, backend::RayHit* hits) const;
    void occluded_periodic_packet(std::int32_t count, const float3* origins, float3 direction, const bool* active,
                                  bool* occluded) const;
    // Batched closest hits; may run without the interpreter lock, since every
    // change of the scene waits until it returns.
    std::vector<backend::RayHit> trace_closest(const std::vector<backend::Ray>& rays) const;

    // World-space triangle table in global primitive order; needs no build.
    std::vector<backend::PrimitiveGeometry> primitive_geometry() const;
    std::vector<std::int32_t> primitive_material_ids() const;
    std::vector<float> primitive_areas() const;

    // Raises the armed commit failure when stage names it, once.
    void fail_turbid_commit_if(std::string_view stage);

    // Atomically makes storage the committed domains with the listed ones
    // resident, pruning states and fields that no longer match (turbid/process).
    void commit_turbid_domains(TurbidDomainStorage&& storage, const std::vector<std::uint64_t>& domain_ids);
    TurbidResidencyDiagnostics turbid_residency_diagnostics() const;

    // Resident workflow state.
    backend::JointThermoPhysiologyState& joint_state() { return joint_state_; }
    TurbidDomainStorage& turbid_domains() { return turbid_domains_; }
    TurbidStateStorage& turbid_states() { return turbid_states_; }
    TurbidFieldStorage& turbid_fields() { return turbid_fields_; }
    TurbidResidency& turbid_residency() { return turbid_residency_; }
    const backend::JointThermoPhysiologyState& joint_state() const { return joint_state_; }
    const TurbidDomainStorage& turbid_domains() const { return turbid_domains_; }
    const TurbidStateStorage& turbid_states() const { return turbid_states_; }
    const TurbidFieldStorage& turbid_fields() const { return turbid_fields_; }
    const TurbidResidency& turbid_residency() const { return turbid_residency_; }

    // Read-only views of the scene tables.
    const std::vector<EmbreeMesh>& meshes() const { return meshes_; }
    const std::vector<EmbreeInstance>& instances() const { return instances_; }
    const std::vector<InstanceInfo>& instance_infos() const { return instance_infos_; }
    const std::vector<MaterialData>& materials() const { return materials_; }
    const std::vector<float>& spectral_params() const { return spectral_params_; }
    const std::vector<OpticalTurbidMediumData>& optical_turbid_media() const { return optical_turbid_media_; }
    const OpticalTurbidMediumData& optical_turbid_majorant() const { return optical_turbid_majorant_; }
    // Each material's turbid extinction along the emitter's direction (material_turbid_extinctions).
    const std::vector<float>& sun_turbid_extinctions() const { return sun_turbid_extinctions_; }
    const std::vector<std::int32_t>& material_medium_ids() const { return material_medium_ids_; }
    // Per instance, the outward side of its mesh's closed boundary (+1: the
    // winding normals point out, -1: in, 0: no volume).
    const std::vector<std::int32_t>& instance_outward() const { return instance_outward_; }
    // Six floats an instance: the placed box of each instance with clear exits, zeros for the others.
    const std::vector<float>& instance_exit_boxes() const { return instance_exit_boxes_; }
    const std::vector<float>& instance_slabs() const { return instance_slabs_; }
    // Per instance, the voxel lattice it is a cell of, -1 for none (empty without lattices).
    const std::vector<std::int32_t>& instance_lattices() const { return lattices_.lattice_of; }
    const TurbidLattices& lattices() const { return lattices_; }
    std::int32_t num_optical_turbid_media() const { return static_cast<std::int32_t>(optical_turbid_media_.size()); }
    const EmitterData& emitter() const { return emitter_; }
    const SensorData& sensor() const { return sensor_; }
    std::int32_t num_bands() const { return num_bands_; }
    std::int32_t sky_offset() const { return sky_offset_; }
    std::int32_t directional_sky_offset() const { return directional_sky_offset_; }
    std::int32_t hw_sky_offset() const { return hw_sky_offset_; }
    float3 hw_sky_sun() const { return hw_sky_sun_; }
    std::int32_t repetition_count() const { return repetition_count_; }
    float tile_size_x() const { return tile_size_x_; }
    float tile_size_y() const { return tile_size_y_; }
    // Whether a periodic scene's instances cross the tile faces, so that
    // copies of them shifted by one tile reach into the tile.
    bool has_tile_copies() const { return tile_copy_scene_ != nullptr; }
    // Refuses a periodic scene with an instance narrower than the tile that
    // reaches further than one tile past a tile face, which the copies cannot show.
    void check_periodic_geometry() const;
    // False also while meshes, instances or transforms changed since the last build or refit.
    bool is_built() const { return built_ && changes_.current(); }
    // Names the call a changed built scene needs before it is traced.
    void check_traced_geometry() const { changes_.check_traceable(built_); }
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    bool terrain_following() const { return terrain_following_; }
    bool thermal_mode() const { return thermal_mode_; }
    RenderMode render_mode() const { return render_mode_; }
    bool sif_only_mode() const { return sif_only_mode_; }
    const SceneBounds& bounds() const { return bounds_; }
    // The heights at which the scene holds geometry, for periodic walks.
    const HeightBands& height_bands() const { return height_bands_; }
    float max_height() const { return bounds_.max_height; }
    float min_height() const { return bounds_.min_height; }
    float measurement_plane() const { return measurement_plane_; }
    const std::vector<float>& band_wavelengths() const { return band_wavelengths_; }
    const std::vector<float>& primitive_temperatures() const { return primitive_temperatures_; }
    const std::vector<float>& primitive_emissivities() const { return primitive_emissivities_; }
    const std::vector<float>& primitive_sif_spectra() const { return primitive_sif_spectra_; }
    std::int32_t primitive_sif_band_count() const { return primitive_sif_band_count_; }
    const InstanceTurbidThermalState& instance_turbid_thermal_state() const { return instance_turbid_thermal_; }
    const std::vector<float>& instance_sif_spectra() const { return instance_sif_spectra_; }
    std::int32_t instance_sif_band_count() const { return instance_sif_band_count_; }
    const InstanceSifSourceFields& instance_sif_source_fields() const { return instance_sif_source_fields_; }
    std::int32_t sif_spatial_cell_stride() const { return sif_spatial_cell_stride_; }
    std::int32_t sif_orientation_theta_bins() const { return sif_orientation_theta_bins_; }
    std::int32_t sif_orientation_phi_bins() const { return sif_orientation_phi_bins_; }
    bool has_meshes() const { return !meshes_.empty(); }
    std::int32_t num_instances() const { return static_cast<std::int32_t>(instances_.size()); }

    // Directions along which an occlusion grid was built for the current
    // geometry and tiling and could not be used (occlusion_grid_for): later
    // renders do not build it again. Safe to call from many threads at once.
    bool occlusion_grid_refused(float3 direction) const;
    void refuse_occlusion_grid(float3 direction) const;

    // Leaf processes that read and change no scene state.
    backend::PhysiologyResult solve_physiology(const backend::PhysiologyRequestView& view) const;
    backend::PhotosynthesisProcessResult execute_photosynthesis_process_static(
        const backend::PhotosynthesisProcessRequestView& view) const;
    backend::SifProcessResult finalize_sif_process(const backend::SifProcessRequestView& view) const;

    // Coupled leaf processes: element i is primitive i. They leave the
    // request's emissivities and the coupled temperatures installed.
    backend::DynamicPhotosynthesisProcessResult execute_photosynthesis_process_dynamic(
        const backend::DynamicPhotosynthesisProcessRequestView& view);
    backend::EnergyBalanceProcessResult execute_energy_balance_process(
        const backend::EnergyBalanceProcessRequestView& view);
    backend::SifSourceAssemblyResult assemble_sif_source(const backend::SifSourceAssemblyRequestView& view) const;

private:
    // The exclusive lock of a scene change; refuses the change while a render
    // of the scene runs, since its workers and result buffers read the scene.
    std::unique_lock<std::shared_mutex> lock_for_change(const char* operation);
    void build_scene();
    // The body of refit_ias, under the caller's lock.
    void refit_structures();
    void compute_aabb_();
    // After a change of the bounds or the tiling.
    void update_tile_copies();
    void release_embree_scenes();

    backend::JointThermoPhysiologyState joint_state_;
    TurbidDomainStorage turbid_domains_;
    TurbidStateStorage turbid_states_;
    TurbidFieldStorage turbid_fields_;
    TurbidResidency turbid_residency_;
    RTCDevice device_ = nullptr;
    RTCScene top_scene_ = nullptr;
    // Whether the top scene holds turbid media's triangles: rays with a zero
    // direction component then take its copy tested watertight, built on
    // first use (watertight_top_scene) and dropped when the top scene changes.
    bool watertight_copy_ = false;
    embree_api::WatertightCopy axis_top_scene_;
    RTCScene watertight_top_scene() const;
    // The coordinates of the top scene's own triangles' vertices, when it has
    // the watertight copy: those of the placed ones after their weld, and
    // those of the meshes placed by the identity. A refit that moves an
    // instance to or from the identity notes them again, so the scene answers
    // as one built so.
    AxisFacePlanes welded_face_planes_;
    AxisFacePlanes face_planes_;
    bool holds_media_in_world() const;
    void note_face_planes();
    void commit_top_scenes();
    std::vector<EmbreeMesh> meshes_;
    std::vector<EmbreeInstance> instances_;
    std::vector<MaterialData> materials_;
    std::vector<float> spectral_params_;
    std::vector<OpticalTurbidMediumData> optical_turbid_media_;
    OpticalTurbidMediumData optical_turbid_majorant_;
    std::vector<std::int32_t> material_medium_ids_;
    std::vector<float> sun_turbid_extinctions_;
    EmitterData emitter_{};
    SensorData sensor_{};
    std::int32_t num_bands_ = 1;
    std::int32_t sky_offset_ = -1;
    std::int32_t directional_sky_offset_ = -1;
    std::int32_t hw_sky_offset_ = -1;
    float3 hw_sky_sun_{0.0f, 0.0f, 1.0f};
    std::int32_t repetition_count_ = 0;
    float tile_size_x_ = 0.0f;
    float tile_size_y_ = 0.0f;
    // Embree instances of the copies, each standing for the instance listed,
    // placed by the transform listed.
    RTCScene tile_copy_scene_ = nullptr;
    std::vector<std::int32_t> tile_copy_instances_;  // the instance each copy is taken for (TileCopy::key)
    std::vector<std::array<float, 12>> tile_copy_transforms_;
    // What the placement allows (plan_tile_copies).
    PlacementCheck placement_check_;
    bool built_ = false;
    backend::GeometryChanges changes_;
    std::uint64_t geometry_build_revision_ = 0;
    bool terrain_following_ = false;
    bool thermal_mode_ = false;
    RenderMode render_mode_ = RenderMode::optical;
    SceneBounds bounds_{};
    HeightBands height_bands_{};
    float measurement_plane_ = 0.0f;
    std::vector<float> band_wavelengths_;
    std::vector<float> primitive_temperatures_;
    std::vector<float> primitive_emissivities_;
    std::vector<float> primitive_sif_spectra_;
    // Each SIF spectrum table keeps its own band count, so one setter can
    // never make the other table be read past its end.
    std::int32_t primitive_sif_band_count_ = 0;
    std::int32_t instance_sif_band_count_ = 0;
    bool sif_only_mode_ = false;
    InstanceTurbidThermalState instance_turbid_thermal_;
    std::vector<float> instance_sif_spectra_;
    InstanceSifSourceFields instance_sif_source_fields_;
    std::int32_t sif_spatial_cell_stride_ = 0;
    std::int32_t sif_orientation_theta_bins_ = 0;
    std::int32_t sif_orientation_phi_bins_ = 0;
    std::vector<InstanceInfo> instance_infos_;
    // The transform Embree traces for each instance of the last build or
    // refit; updates wait in the instances until then.
    std::vector<std::array<float, 12>> traced_xforms_;
    // The material-to-medium map of the last build of the traced scene.
    std::vector<std::int32_t> traced_medium_ids_;
    // The normal map of each traced transform.
    std::vector<NormalTransform> normal_transforms_;
    // Per mesh placed by the identity somewhere (else empty): the unit world
    // normal of each triangle.
    std::vector<std::vector<float3>> identity_face_normals_;
    std::vector<std::int32_t> instance_outward_;
    std::vector<float> instance_exit_boxes_;
    std::vector<float> instance_slabs_;
    // World coordinates of rays that every traced instance can take (see
    // traced_range); rays beyond them miss.
    float traced_origin_limit_ = 0.0f;
    float traced_direction_limit_ = 0.0f;
    void update_traced_range();
    bool within_traced_range(float3 origin, float3 direction) const;
    // A built scene that takes the ray (within the traced range).
    bool traced(const RTCRay& ray) const {
        return top_scene_ != nullptr && within_traced_range(float3{ray.org_x, ray.org_y, ray.org_z},
                                                            float3{ray.dir_x, ray.dir_y, ray.dir_z});
    }
    bool tile_copies_occlude(float3 origin, float3 direction, float t_min, float t_max) const;
    // The closest hit in one of the traced scenes: the top scene, or the
    // tile copies (copy_of maps their geometry to the instances).
    backend::RayHit trace_scene(RTCScene scene, const std::int32_t* copy_of, float3 origin, float3 direction,
                                float t_min, float t_max, const TurbidSkip* skip,
                                TurbidPassage* passage = nullptr) const {
        if (lattices_.empty() || copy_of != nullptr) {
            return trace_embree(scene, copy_of, origin, direction, t_min, t_max, skip, passage);
        }
        return trace_with_lattices(scene, origin, direction, t_min, t_max, skip, passage);
    }
    backend::RayHit trace_scene(RTCScene scene, const std::int32_t* copy_of, float3 origin, float3 direction,
                                float t_min, float t_max) const;
    // trace_scene of the top scene where it holds voxel lattices.
    backend::RayHit trace_with_lattices(RTCScene scene, float3 origin, float3 direction, float t_min, float t_max,
                                        const TurbidSkip* skip, TurbidPassage* passage) const;
    // The same query of the Embree scene alone.
    backend::RayHit trace_embree(RTCScene scene, const std::int32_t* copy_of, float3 origin, float3 direction,
                                 float t_min, float t_max, const TurbidSkip* skip, TurbidPassage* passage) const;
    // The first lattice event of the ray in [lo, hi] that skip does not list; no hit for none.
    backend::RayHit lattice_hit(float3 origin, float3 direction, float lo, float hi, const TurbidSkip* skip) const;
    // A new trace_serial_, for a changed traced scene.
    void renew_trace_serial();
    // Finds the voxel lattices of the instances, with their tile copies in a periodic scene.
    void find_lattices();
    // Leaves the lattice cells without box records: the walks tell their faces by the lattice.
    void clear_lattice_slabs();
    // Voxel lattices of the built scene: their boxes are walked as cells, not traced by Embree.
    TurbidLattices lattices_;
    // Which build the traced scene is, unique in the process (0 for none).
    std::uint64_t trace_serial_ = 0;
    // The instances Embree traces, by geometry id.
    std::vector<unsigned> traced_ids_;
    // The hit record of an Embree hit of the instance (placed by `placement`, a
    // tile copy's own) on the ray from origin along direction.
    backend::RayHit resolve_hit(std::int32_t instance_index, const float* placement, unsigned primitive_id, float t,
                                float u, float v, float3 origin, float3 direction) const;
    std::vector<RTCScene> mesh_scenes_;
    RTCScene mesh_scene(std::size_t m);
    // Only a ray with a zero direction component can lie in an axis-aligned face
    // plane; one along an axis only at a vertex coordinate of the top scene's
    // triangles (AxisFacePlanes::watertight).
    RTCScene top_scene_for(float3 origin, float3 d) const {
        return watertight_copy_ && face_planes_.watertight(origin, d) ? watertight_top_scene() : top_scene_;
    }
    bool is_placed_in_world(const float* xform, std::int32_t material_id) const;
    // Per instance, whether it fills a medium whose placed box meets (within
    // float steps) another medium's: a build welds only those into world
    // coordinates; a lone crown keeps its mesh's own hierarchy.
    std::vector<bool> meets_medium_;
    std::vector<bool> media_meeting() const;
    // Whether a medium held in world coordinates meets another (trace_pulse),
    // by the instances' meeting as placed now.
    bool pulse_watertight_ = false;
    void note_pulse_watertight(const std::vector<bool>& meets);
    bool held_in_world(std::size_t i) const {
        return meets_medium_[i] && is_placed_in_world(instances_[i].xform, meshes_[instances_[i].mesh_id].material_id);
    }
    // trace_closest runs without the interpreter lock: it holds this shared,
    // and every operation that changes the scene holds it exclusively.
    mutable std::shared_mutex scene_guard_;
    // Renders of this scene running now (a render may run others inside it).
    mutable std::atomic<std::int32_t> running_renders_{0};
    // What a grid's build reads: the geometry, the direction and the tile of a periodic scene.
    struct RefusedOcclusionGrid {
        std::uint64_t revision;
        float3 direction;
        float tile_x;  // 0 without tiling
        float tile_y;
    };
    RefusedOcclusionGrid occlusion_grid_key(float3 direction) const;
    mutable std::mutex refused_grids_guard_;
    mutable std::vector<RefusedOcclusionGrid> refused_grids_;
};

// Marks a render of the scene as running for its lifetime: every change of the
// scene, from a progress callback or another thread, is refused meanwhile.
class SceneRenderScope {
public:
    explicit SceneRenderScope(const EmbreeSceneManager& scene) : scene_(scene) { ++scene_.running_renders_; }
    ~SceneRenderScope() { --scene_.running_renders_; }
    SceneRenderScope(const SceneRenderScope&) = delete;
    SceneRenderScope& operator=(const SceneRenderScope&) = delete;

private:
    const EmbreeSceneManager& scene_;
};

}  // namespace vora::embree
