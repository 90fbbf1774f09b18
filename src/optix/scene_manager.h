#pragma once

// The OptiX backend's scene: the host description filled through the common
// scene interface, and what build() makes of it on the device: one geometry
// acceleration structure per mesh, and one per box placed in world
// coordinates, under one instance acceleration structure, per-mesh device
// arrays, per-primitive and per-instance tables, and the scene record every
// launch receives.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/primitive_tables.h"
#include "optix/device_records.h"
#include "optix/optix_context.h"
#include "physics/mesh_validation.h"
#include "physics/optical_turbid_medium.h"
#include "physics/periodic_scene_check.h"
#include "physics/scene_records.h"
#include "physics/turbid_lattice_build.h"
#include "process/joint_thermo_physiology_state.h"
#include "optix/turbid_device_buffer.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/state/turbid_field_lookup.h"
#include "turbid/state/turbid_field_storage.h"
#include "turbid/state/turbid_resident_tables.h"
#include "turbid/state/turbid_state_reduction.h"
#include "turbid/state/turbid_state_storage.h"

namespace vora {

namespace backend {

struct MeshGeometry {
    std::vector<float3> vertices;
    std::vector<float3> normals;  // empty, or one per vertex
    std::vector<int3> triangles;
    std::int32_t material_id = 0;
};

struct SceneInstance {
    std::int32_t mesh_id = 0;
    float xform[12] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
};

// Throws std::out_of_range unless 0 <= mesh_id < mesh_count.
void validate_instance_mesh_id(int mesh_id, std::size_t mesh_count);

}  // namespace backend

struct GPUMesh {
    float3* vertices = nullptr;
    float3* normals = nullptr;
    int3* indices = nullptr;
    std::uint32_t vertex_count = 0;
    std::uint32_t triangle_count = 0;
    std::int32_t material_id = 0;
    OptixTraversableHandle gas_handle = 0;
    void* gas_buffer = nullptr;
};

class SceneManager {
public:
    explicit SceneManager(OptiXContext& context);
    ~SceneManager();
    SceneManager(const SceneManager&) = delete;
    SceneManager& operator=(const SceneManager&) = delete;

    // Geometry description.
    int add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                 const std::vector<int3>& triangles, int material_id);
    int add_instance(int mesh_id, const float* xform);
    int add_instance(int mesh_id, float x, float y, float z, float scale);
    int add_instances_xform(int mesh_id, const float* xforms, std::size_t count);

    // Materials and spectra.
    int add_material(MaterialType type, int param_offset);
    MaterialData& material(int index) { return materials_.at(static_cast<std::size_t>(index)); }
    void set_num_bands(int n);
    void upload_spectral_params(const std::vector<float>& params);
    void update_spectral_params(int offset, const std::vector<float>& params);
    const std::vector<MaterialData>& materials() const { return materials_; }
    int spectral_value_count() const { return spectral_count_; }

    // Optical turbid media.
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<std::int32_t>& leaf_angle_types,
                                  const std::vector<std::int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<std::int32_t>& material_medium_ids);
    void upload_optical_turbid_media();
    void upload_material_medium_map();
    void upload_instance_outward();
    void clear_optical_turbid_media();
    const std::vector<OpticalTurbidMediumData>& optical_turbid_media() const { return optical_media_; }
    int num_optical_turbid_media() const { return static_cast<int>(optical_media_.size()); }
    std::vector<std::int32_t> material_medium_ids() const { return material_medium_map_; }

    // Sun, sensor, sky, tiling and observation settings.
    void set_emitter(EmitterType type, float3 direction, int spectral_offset);
    void upload_emitter();
    // The sun's device copies: the emitter record and the media's extinctions along the sun.
    void update_device_emitter();
    void update_emitter_direction(float3 direction);
    void set_sensor(const SensorData& sensor) { sensor_ = sensor; }
    const SensorData& sensor() const { return sensor_; }
    void set_terrain_following(bool enabled) { terrain_following_ = enabled; }
    void set_sky(int spectral_offset);
    void set_directional_sky(int spectral_offset);
    void set_hw_sky(int spectral_offset, float3 sun_direction);
    void set_repetitive(int num_repetitions, float scene_x_size, float scene_y_size);
    void set_measurement_plane(float height) { measurement_plane_height_ = height; }

    // Thermal and SIF modes.
    void set_thermal_mode(bool enabled, const std::vector<float>& wavelengths);
    void set_sif_only_mode(bool enabled);
    bool thermal_mode() const { return thermal_; }
    std::vector<float> band_wavelengths() const { return thermal_wavelengths_; }

    void clear_for_reuse();

    // Acceleration structures and build.
    void build();
    void build_reuse_gas();
    void rebuild_ias();
    void refit_ias();
    void update_instance_transform(int id, const float* xform);
    std::vector<HitGroupData> get_hitgroup_data() const;
    void free_gpu();

    // Per-primitive and per-instance tables.
    int total_triangles() const;
    std::vector<int> instance_triangle_counts() const;
    void set_populate_primitive_soa(bool enabled);
    bool is_populate_primitive_soa() const { return populate_primitive_tables_; }
    std::vector<std::int32_t> materialize_primitive_mat_ids() const;
    const std::vector<std::int32_t>& instance_primitive_offsets() const { return instance_prim_offsets_; }
    const std::vector<float>& primitive_areas() const { return primitive_areas_; }
    const std::vector<float3>& primitive_normals() const { return primitive_normals_; }
    // World-space triangle, unit normal and area of every primitive, instance by instance.
    std::vector<backend::PrimitiveGeometry> primitive_geometry() const;
    const std::vector<float>& primitive_temperatures() const { return primitive_temperatures_; }
    const std::vector<float>& primitive_emissivities() const { return primitive_emissivities_; }
    // The setters' refusal of a table of `length` values (`bands` per primitive for SIF spectra).
    void check_primitive_table_length(PrimitiveTable table, std::uint64_t length, int bands) const;
    void set_primitive_temperatures(const std::vector<float>& temperatures);
    void clear_primitive_temperatures();
    void set_primitive_emissivities(const std::vector<float>& emissivities);
    void clear_primitive_emissivities();
    void set_primitive_sif_spectra(const std::vector<float>& spectra, int n_sif_bands);
    void clear_primitive_sif_spectra();
    void set_instance_sif_spectra(const std::vector<float>& spectra, int n_sif_bands);
    void clear_instance_sif_spectra();
    void set_instance_turbid_thermal_state(const std::vector<float>& sunlit_temperature,
                                           const std::vector<float>& shaded_temperature,
                                           const std::vector<float>& sunlit_fraction,
                                           const std::vector<float>& emissivity);
    void clear_instance_turbid_thermal_state();
    void set_instance_sif_source_fields(const std::vector<float>& spatial, const std::vector<float>& orientation,
                                        const std::vector<float>& joint, const std::vector<float>& direct_joint,
                                        const std::vector<float>& bounds_min, const std::vector<float>& bounds_max,
                                        const std::vector<std::int32_t>& grid_dims, int n_sif_bands,
                                        int spatial_cell_stride, int orientation_theta_bins,
                                        int orientation_phi_bins);
    void clear_instance_sif_source_fields();

    // Status and accessors.
    SceneData get_scene_data() const;
    // False also while meshes, instances or transforms changed since the last build or refit, and while
    // media set since wait for their device copies.
    bool is_built() const { return built_ && media_on_device_ && changes_.current(); }
    // Names the call a changed built scene needs before it is traced.
    void check_traced_geometry() const { changes_.check_traceable(built_); }
    // Refuses a periodic scene with an instance narrower than the tile that
    // reaches further than one tile past a tile face, which the copies cannot show.
    void check_periodic_geometry() const;
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    bool has_gpu_meshes() const { return !gpu_meshes_.empty(); }
    int num_instances() const { return static_cast<int>(instances_.size()); }
    int num_emitters() const { return emitter_device_ != nullptr ? 1 : 0; }
    int num_bands() const { return num_bands_; }
    float max_height() const { return max_z_; }
    float min_height() const { return min_z_; }
    std::array<float, 6> aabb() const { return {min_x_, min_y_, min_z_, max_x_, max_y_, max_z_}; }
    int n_primitives() const;
    OptixTraversableHandle ias_handle() const { return ias_.handle; }
    // Refuses a render that would read spectral values outside the uploaded
    // array, thermal emission without one wavelength per band, or material
    // values in a wrong unit.
    void check_render_reads() const { check_render_reads(run_mode_); }
    // The same for a render in run mode `run_mode` whatever the scene's mode
    // (the photon renders are optical).
    void check_render_reads(std::uint8_t run_mode) const;
    static constexpr std::uint8_t optical_run_mode = 0;
    static constexpr std::uint8_t thermal_run_mode = 1;
    OptiXContext& context() const { return context_; }

    // Turbid residency: committed storages and their device tables, changed
    // together by the atomic commits only.
    std::string turbid_commit_failure_stage;  // armed fault point, empty when disarmed
    void fail_turbid_commit_if(const char* stage);
    void commit_turbid_domains(TurbidDomainStorage&& storage, const std::vector<std::uint64_t>& domain_ids);
    void commit_turbid_states(TurbidStateStorage&& storage);
    void commit_device_turbid_radiation_state(TurbidStateStorage&& storage, const turbid::TurbidStateToken& token,
                                              std::uint64_t state, std::uint64_t convergence,
                                              std::uint64_t direct_spectrum, std::uint64_t diffuse_spectrum,
                                              std::uint32_t band_count);
    void commit_device_turbid_static_physiology_state(TurbidStateStorage&& storage,
                                                      const turbid::TurbidStateToken& token, std::uint64_t state,
                                                      std::uint64_t convergence);
    void commit_turbid_fields(TurbidFieldStorage&& storage);
    // The device answer for field owner `owner` (chosen by the caller).
    backend::TurbidFieldLookupResult lookup_turbid_field(const backend::TurbidFieldToken& token,
                                                                   std::uint32_t owner, const float* point,
                                                                   const float* direction,
                                                                   backend::TurbidFieldSourceKind kind);
    TurbidFieldSpectra diagnostic_turbid_field_spectra(const backend::TurbidFieldToken& token) const;
    // Leaf-area-weighted source channel summed over the field, from the root bins.
    double turbid_field_integrated_source(const backend::TurbidFieldToken& token) const;
    TurbidDomainDeviceView turbid_domain_device_view(std::uint64_t domain_id) const;
    TurbidStateDeviceView turbid_state_device_view(const turbid::TurbidStateToken& token) const;
    std::vector<backend::TurbidComponentAggregate> aggregate_turbid_state(
        const turbid::TurbidStateToken& token, const std::vector<backend::TurbidStateField>& fields);
    backend::TurbidMoments test_turbid_weighted_reduction(const std::vector<float>& values,
                                                          const std::vector<float>& weights) const;
    TurbidResidencyDiagnostics turbid_residency_diagnostics() const;
    TurbidStateSampleDiagnostics diagnostic_turbid_state_samples(
        const turbid::TurbidStateToken& token, const std::vector<std::uint64_t>& sample_indices,
        const std::vector<backend::TurbidStateField>& fields) const;
    const TurbidDomainStorage& turbid_domains() const { return turbid_domains_; }
    const TurbidStateStorage& turbid_states() const { return turbid_states_; }
    const TurbidFieldStorage& turbid_fields() const { return turbid_fields_; }
    const TurbidResidentTables<TurbidDeviceBuffer>& turbid_tables() const { return turbid_tables_; }
    TurbidResidentTables<TurbidDeviceBuffer>& turbid_tables() { return turbid_tables_; }
    std::uint64_t observation_cache_key() const { return observation_.key; }

    // Joint thermo-physiology residency: the last committed joint state, its
    // device value array and the residency counters.
    void commit_joint_thermo_physiology(backend::JointThermoPhysiologyState&& state, std::uint64_t values,
                                        std::uint64_t iteration_dispatches, std::uint64_t scalar_downloads);
    const backend::JointThermoPhysiologyState& joint_state() const { return joint_state_; }
    const backend::JointResidencyCounters& joint_counters() const { return joint_counters_; }
    backend::JointResidencyCounters& joint_counters() { return joint_counters_; }
    std::uint64_t joint_device_values() const { return joint_values_ ? joint_values_->address() : 0; }
    bool instance_lookup_tables_current() const {
        return lookup_instance_count_ > 0 && static_cast<std::size_t>(lookup_instance_count_) == instances_.size();
    }
    float* primitive_temperatures_device() const { return primitive_temperatures_device_; }
    float* primitive_emissivities_device() const { return primitive_emissivities_device_; }
    // Sunlit temperature, shaded temperature, sunlit fraction, emissivity.
    const std::array<float*, 4>& instance_turbid_thermal_device() const { return instance_turbid_state_device_; }
    const std::array<std::vector<float>, 4>& instance_turbid_thermal_state() const { return instance_turbid_state_; }

private:
    // Turbid residency (declared first: released last).
    TurbidDomainStorage turbid_domains_;
    TurbidStateStorage turbid_states_;
    TurbidFieldStorage turbid_fields_;
    TurbidResidentTables<TurbidDeviceBuffer> turbid_tables_;
    void release_turbid_tables();
    // The observation section of the scene record in thermal and SIF-only
    // mode, and the merged tables it points to when several fields serve it
    // (rebuilt when the key of their fields and revisions changes).
    struct ObservationTables {
        std::array<void*, 6> device{};  // cells, owner bounds, bins, front, back, instance map
        std::uint32_t band_count = 0;
        std::uint32_t instance_count = 0;
        std::uint32_t owner_count = 0;
        std::uint32_t cell_count = 0;
        std::uint64_t key = 0;  // 0: no merged tables
    };
    mutable ObservationTables observation_;
    void fill_turbid_observation_section(SceneData& d) const;
    void release_observation_tables() const;

    backend::JointThermoPhysiologyState joint_state_;
    backend::JointResidencyCounters joint_counters_;
    std::unique_ptr<TurbidDeviceBuffer> joint_values_;

    OptiXContext& context_;
    bool built_ = false;
    // Whether the device holds the media as set (build, refit_ias and build_reuse_gas copy them).
    bool media_on_device_ = true;
    backend::GeometryChanges changes_;
    std::uint64_t geometry_build_revision_ = 0;

    std::vector<backend::MeshGeometry> meshes_;
    std::vector<backend::SceneInstance> instances_;
    int num_bands_ = 0;

    std::vector<GPUMesh> gpu_meshes_;
    struct InstanceStructure {
        OptixTraversableHandle handle = 0;
        void* buffer = nullptr;
        std::size_t size = 0;
    };
    InstanceStructure ias_;
    // The boxes an instance structure holds placed in world coordinates: a
    // triangle GAS each over their welded vertices (one device array).
    struct PlacedBoxes {
        float3* vertices = nullptr;
        std::vector<void*> buffers;  // each GAS's output
        bool empty() const { return buffers.empty(); }
    };
    PlacedBoxes placed_boxes_;            // those of ias_
    PlacedBoxes tile_copy_placed_boxes_;  // those of tile_copies_
    // The transforms the records of ias_ and of tile_copies_ were given
    // (SceneData::given_transforms), with their device copy while either
    // structure holds a placed box.
    std::vector<float> given_transforms_;
    std::vector<float> tile_copy_given_transforms_;
    float* given_transforms_device_ = nullptr;
    OptixInstance* instance_buffer_ = nullptr;
    // The instances instance_buffer_ holds: those of the last build.
    std::size_t instance_records_ = 0;
    void* ias_update_buffer_ = nullptr;
    std::size_t ias_update_buffer_size_ = 0;
    // The copies, shifted by one tile, of the instances of a periodic scene
    // that cross a tile face; each reports the instance it repeats.
    InstanceStructure tile_copies_;
    OptixInstance* tile_copy_records_ = nullptr;
    // What the placement allows (plan_tile_copies).
    PlacementCheck placement_check_;

    std::vector<MaterialData> materials_;
    MaterialData* materials_device_ = nullptr;
    float* spectral_device_ = nullptr;
    int spectral_count_ = 0;
    // The host's copy, for the checks of the values a render reads.
    std::vector<float> spectral_host_;

    std::vector<OpticalTurbidMediumData> optical_media_;
    std::vector<std::int32_t> material_medium_map_;
    OpticalTurbidMediumData* optical_media_device_ = nullptr;
    std::int32_t* material_medium_map_device_ = nullptr;
    std::vector<std::int32_t> instance_outward_;
    std::int32_t* instance_outward_device_ = nullptr;
    std::vector<float> instance_slabs_;
    float* instance_slabs_device_ = nullptr;
    // The voxel lattices of the built instance structure: it holds none of
    // their cells (visibility mask 0), the programs walk them; with their device copies.
    embree::TurbidLattices lattices_;
    embree::TurbidLattice* lattices_device_ = nullptr;
    std::int32_t* lattice_cells_device_ = nullptr;
    std::int32_t* instance_lattices_device_ = nullptr;

    EmitterData emitter_{};
    EmitterData* emitter_device_ = nullptr;
    SensorData sensor_{};

    int sky_offset_ = -1;
    int directional_sky_offset_ = -1;
    int hw_sky_offset_ = -1;
    float3 hw_sky_sun_{0.0f, 0.0f, 1.0f};

    int repetitions_ = 0;
    float tile_x_ = 0.0f;
    float tile_y_ = 0.0f;

    float max_z_ = 0.0f, min_z_ = 0.0f, min_x_ = 0.0f, max_x_ = 0.0f, min_y_ = 0.0f, max_y_ = 0.0f;
    embree::HeightBands* height_bands_device_ = nullptr;

    float measurement_plane_height_ = 0.0f;
    bool terrain_following_ = false;

    bool thermal_ = false;
    std::uint8_t run_mode_ = 0;
    std::vector<float> thermal_wavelengths_;
    float* thermal_wavelengths_device_ = nullptr;

    // Per-primitive and per-instance tables.
    std::vector<std::int32_t> instance_prim_offsets_;
    std::vector<float3> primitive_normals_;
    std::vector<float> primitive_areas_;
    std::vector<float> primitive_temperatures_;
    std::vector<float> primitive_emissivities_;
    std::array<std::vector<float>, 4> instance_turbid_state_;
    std::int32_t* instance_prim_offsets_device_ = nullptr;
    float* primitive_temperatures_device_ = nullptr;
    float* primitive_emissivities_device_ = nullptr;
    std::array<float*, 4> instance_turbid_state_device_{};
    float* primitive_sif_device_ = nullptr;
    float* instance_sif_device_ = nullptr;
    // Instance counts the per-instance SIF tables were set for; a table that no
    // longer covers every instance is not handed to the programs.
    std::size_t instance_sif_instances_ = 0;
    std::size_t sif_field_instances_ = 0;
    // Band counts the instance SIF spectra and source fields were set with: the
    // programs read both with the shared SIF band count of the scene record.
    int instance_sif_bands_ = 0;
    int sif_field_bands_ = 0;
    std::size_t primitive_sif_values_ = 0;  // length of the primitive SIF spectra
    std::array<float*, 6> sif_fields_device_{};  // spatial, orientation, joint, direct joint, bounds min, max
    std::int32_t* sif_grid_dims_device_ = nullptr;
    int sif_band_count_ = 0;
    int sif_spatial_cell_stride_ = 0;
    int sif_theta_bins_ = 0;
    int sif_phi_bins_ = 0;

    std::int32_t* lookup_instance_mesh_ids_ = nullptr;
    float* lookup_instance_transforms_ = nullptr;
    const float3** lookup_mesh_vertices_ = nullptr;
    const int3** lookup_mesh_indices_ = nullptr;
    std::int32_t* lookup_mesh_triangle_counts_ = nullptr;
    std::int32_t* lookup_mesh_material_ids_ = nullptr;
    int lookup_instance_count_ = 0;
    int lookup_largest_triangle_count_ = 0;

    bool sif_only_ = false;
    bool populate_primitive_tables_ = false;
    bool primitive_tables_dirty_ = true;

    void upload_mesh(int i);
    void build_gas(int i);
    // A build's scratch buffer, kept across builds.
    struct GasScratch {
        void* buffer = nullptr;
        std::size_t size = 0;
    };
    // Builds a triangle GAS over device arrays into buffer (freed first), with
    // scratch (grown as needed) or a scratch buffer of its own.
    void build_triangle_gas(const float3* vertices, std::uint32_t vertex_count, const int3* indices,
                            std::uint32_t triangle_count, void*& buffer, OptixTraversableHandle& handle,
                            const char* const labels[4], GasScratch* scratch = nullptr);
    OptixInstance instance_record(std::int32_t mesh_id, unsigned int instance_id, const float* xform) const;
    // The records of the instance structure: the lattices' cells hidden.
    std::vector<OptixInstance> traced_records() const;
    // Places the records' traced boxes in world coordinates, welded within
    // each set of boxes that touch: each record so placed references a GAS of
    // its own through the identity. mesh_of(k): record k's mesh.
    template <typename MeshOf>
    PlacedBoxes place_in_world(std::vector<OptixInstance>& records, MeshOf mesh_of);
    static void free_placed(PlacedBoxes& placed);
    // Copies the given transforms to the device while a structure holds a placed box.
    void upload_given_transforms();
    void build_ias();
    // The voxel lattices the instances and media make now, with their tile copies in a periodic scene.
    embree::TurbidLattices scene_lattices() const;
    // Holds lattices as the structure's lattices and copies them to the device.
    void upload_lattices(embree::TurbidLattices lattices);
    // Updates the IAS to the transforms of the device instance records.
    void refit_instance_structure();
    // Builds the IAS over count device records into out; with update_buffer
    // also allocates the buffer a refit needs.
    void build_instance_structure(OptixInstance* records, std::size_t count, InstanceStructure& out,
                                  void** update_buffer, std::size_t* update_size);
    // After a change of the instances, the tiling or the media.
    void build_tile_copies();
    void compute_bounds();
    void upload_materials();
    void update_run_mode();
    void build_primitive_tables();
    void populate_instance_prim_offsets();
    void populate_primitive_areas_mat_ids();
    void upload_primitive_buffers();
    void clear_primitive_buffers();
    void build_instance_lookup_tables();
    void clear_instance_lookup_tables();
    int summed_primitive_count() const;
};

}  // namespace vora
