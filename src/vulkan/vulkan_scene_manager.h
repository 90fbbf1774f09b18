#pragma once

// The scene of the Vulkan backend: meshes, instances, materials, spectra,
// illumination and overrides on the host; acceleration structures, pipelines
// and workspaces on the device.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/primitive_tables.h"
#include "core/energy_balance_result.h"
#include "core/optical_product_request.h"
#include "core/optical_product_result.h"
#include "physics/mesh_validation.h"
#include "core/progress.h"
#include "cpu/flux_result.h"
#include "cpu/forward_result.h"
#include "cpu/lidar_result.h"
#include "physics/optical_turbid_medium.h"
#include "physics/periodic_scene_check.h"
#include "physics/scene_records.h"
#include "physics/turbid_lattice_build.h"
#include "process/energy_balance_process_request.h"
#include "process/joint_thermo_physiology_request.h"
#include "process/joint_thermo_physiology_state.h"
#include "process/photosynthesis_dynamic_request.h"
#include "process/photosynthesis_static_request.h"
#include "process/physiology_request.h"
#include "process/sif_process_request.h"
#include "process/sif_source_assembly_request.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/process/turbid_radiation_groups.h"
#include "turbid/process/turbid_radiation_owners.h"
#include "turbid/state/turbid_field_lookup.h"
#include "turbid/state/turbid_field_storage.h"
#include "turbid/state/turbid_residency.h"
#include "turbid/state/turbid_resident_tables.h"
#include "turbid/state/turbid_state_reduction.h"
#include "turbid/state/turbid_state_storage.h"
#include "turbid/state/turbid_state_token.h"
#include "vulkan/acceleration_structure.h"
#include "vulkan/compute_pipeline.h"
#include "vulkan/leaf_process_pipelines.h"
#include "vulkan/vulkan_buffer.h"
#include "vulkan/vulkan_context.h"

namespace vora::vulkan {

using TurbidResidentTables = ::vora::TurbidResidentTables<Buffer>;
using TurbidDomainBuffers = ::vora::TurbidDomainBuffers<Buffer>;
using TurbidStateBuffers = ::vora::TurbidStateBuffers<Buffer>;
using TurbidFieldBuffers = ::vora::TurbidFieldBuffers<Buffer>;

struct SceneInstance {
    std::int32_t mesh_id = 0;
    float transform[12] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
};

// A copy of an instance shifted by one tile, which a periodic scene shows in
// its tile; only the walks that wrap at the tile faces see it (mask bit 2),
// and its hits report the instance.
struct TileCopy {
    std::uint32_t instance = 0;
    float shift_x = 0.0f;
    float shift_y = 0.0f;
    std::int32_t key = 0;  // the instance the walks take it for (vora::TileCopy::key)
    bool operator==(const TileCopy&) const = default;
};

// Irradiance at turbid leaf samples, sample-major: band b of sample s at s * n_bands + b.
struct TurbidLeafRRTResult {
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> direct_top;
    std::vector<float> direct_bottom;
    std::vector<float> p_sun;  // one per sample
};

// Device outputs of a resident leaf transport: buffers of the radiation
// workspace, valid until the workspace next grows them.
struct TurbidLeafRRTResidentResult {
    Buffer& total_top;
    Buffer& total_bottom;
    Buffer& direct_top;
    Buffer& direct_bottom;
    Buffer& p_sun;
};

// One pass of the radiation-assemble kernel over `items` (push: samples,
// owners, bands, mode), followed by a compute-to-compute barrier.
void record_turbid_radiation_pass(VulkanContext& context, VkCommandBuffer cb, const ComputePipeline& pipeline,
                                  VkDescriptorSet set, const std::uint32_t push[4], std::uint64_t items);

// Largest instance count the 24-bit custom index of the top level can number.
constexpr std::uint64_t max_instances = std::uint64_t{1} << 24;

class VulkanSceneManager {
public:
    struct Mesh {
        std::vector<float3> vertices;
        std::vector<float3> normals;
        std::vector<int3> indices;
        std::int32_t material_id = 0;
        AccelerationStructure blas;  // held in mesh_buffers_
        std::vector<std::uint32_t> build_order;  // mesh triangle of each built triangle
    };

    // Storage bindings of the backward optical set: the scene, the images and
    // tables, the primitive order, the voxel lattices and their cell table,
    // the sparse boxes.
    static constexpr std::uint32_t optical_storage_bindings = 33;
    // Buffers of the backward optical simulation, one slot per binding.
    struct OpticalWorkspace {
        std::array<BufferSlot, 30> bindings;
        BufferSlot readback;
    };

    VulkanSceneManager(VulkanContext& context, std::string trace_shader);
    ~VulkanSceneManager();
    VulkanSceneManager(const VulkanSceneManager&) = delete;
    VulkanSceneManager& operator=(const VulkanSceneManager&) = delete;

    // Meshes and instances.
    std::int32_t add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                          const std::vector<int3>& indices, std::int32_t material_id);
    std::int32_t add_instance(std::int32_t mesh_id, const float* transform);
    std::int32_t add_instance(std::int32_t mesh_id, float x, float y, float z, float scale);
    std::int32_t add_instances_xform(std::int32_t mesh_id, const float* transforms, std::uint64_t count);
    void update_instance_transform(std::int32_t instance_id, const float* transform);

    // Materials and spectra.
    std::int32_t add_material(MaterialType type, std::int32_t offset, const std::array<float, 8>& scalar_params = {});
    void upload_spectral_params(const std::vector<float>& values);
    void update_spectral_params(std::int32_t offset, const std::vector<float>& values);
    void set_num_bands(std::int32_t bands) { num_bands_ = bands; }

    // Illumination, sensor, sky and tiling.
    void set_emitter(EmitterType type, float3 direction, std::int32_t spectral_offset);
    void update_emitter_direction(float3 direction);
    void set_sensor(const SensorData& sensor) { sensor_ = sensor; }
    void set_terrain_following(bool enabled) { terrain_following_ = enabled; }
    void set_sky(std::int32_t spectral_offset);
    void set_directional_sky(std::int32_t spectral_offset);
    void set_hw_sky(std::int32_t spectral_offset, float3 sun);
    void set_repetitive(std::int32_t count, float scene_x_size, float scene_y_size);
    void set_measurement_plane(float height) { measurement_plane_height_ = height; }

    // Thermal and SIF modes.
    void set_thermal_mode(bool enabled, const std::vector<float>& wavelengths);
    void set_sif_only_mode(bool enabled);
    bool thermal_mode() const { return thermal_mode_; }
    const std::vector<float>& band_wavelengths() const { return band_wavelengths_; }

    // Per-primitive and per-instance overrides.
    // The setters' refusal of a table of `length` values (`bands` per primitive for SIF spectra).
    void check_primitive_table_length(PrimitiveTable table, std::uint64_t length, std::int32_t bands) const;
    void set_primitive_temperatures(const std::vector<float>& values);
    void clear_primitive_temperatures() { primitive_temperatures_.clear(); }
    void set_primitive_emissivities(const std::vector<float>& values);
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
    bool is_populate_primitive_soa() const { return true; }
    void set_populate_primitive_soa(bool) {}

    // Optical turbid media.
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<std::int32_t>& leaf_angle_types,
                                  const std::vector<std::int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<std::int32_t>& material_medium_ids);
    std::int32_t num_optical_turbid_media() const { return static_cast<std::int32_t>(optical_turbid_media_.size()); }
    const std::vector<std::int32_t>& material_medium_ids() const { return material_medium_ids_; }
    const std::vector<OpticalTurbidMediumData>& optical_turbid_media() const { return optical_turbid_media_; }

    // Geometric queries.
    std::int32_t n_primitives() const;
    std::int32_t total_triangles() const;
    std::vector<std::int32_t> instance_primitive_offsets() const;
    std::vector<std::int32_t> instance_triangle_counts() const;
    std::vector<backend::PrimitiveGeometry> primitive_geometry() const;
    std::vector<std::int32_t> primitive_material_ids() const;
    std::vector<float> primitive_areas() const;
    void compute_bounds();
    // Every instance's outward record as of the last build or refit (turbid_instance_outward).
    void compute_instance_outward();
    const std::vector<std::int32_t>& instance_outward() const { return instance_outward_; }
    const std::vector<float>& instance_slabs() const { return instance_slabs_; }
    // Voxel lattices of the built scene: the turbid walks take their cells from them.
    const embree::TurbidLattices& lattices() const { return lattices_; }
    // The voxel lattices of instances, with their tile copies in a periodic scene.
    embree::TurbidLattices find_lattices(const std::vector<SceneInstance>& instances) const;
    float min_height() const { return bounds_min_.z; }
    float max_height() const { return bounds_max_.z; }
    float3 bounds_min() const { return bounds_min_; }
    float3 bounds_max() const { return bounds_max_; }
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    // False also while meshes, instances or transforms changed since the last build or refit.
    bool is_built() const { return built_ && changes_.current(); }
    // Names the call a changed built scene needs before it is traced.
    void check_traced_geometry() const { changes_.check_traceable(built_); }
    bool has_meshes() const { return !meshes_.empty(); }
    std::int32_t num_instances() const { return static_cast<std::int32_t>(instances_.size()); }

    // Reuse.
    void clear_for_reuse();
    void build_reuse_geometry();

    // Acceleration structures.
    void build();
    void refit_ias();
    void destroy_acceleration_structures();

    // Closest-hit queries.
    std::vector<backend::RayHit> trace_closest(const std::vector<backend::Ray>& rays);
    std::uint64_t trace_capacity() const { return trace_capacity_; }
    // Band reflectance of a material at a hit (the back block of a thin leaf for a back face).
    float lidar_reflectance(std::int32_t material, std::int32_t band, bool back_face) const;
    VkAccelerationStructureKHR top_level_structure() const { return tlas_.handle; }
    // Maps the triangles of each instance back from build order to mesh order
    // (scene_acceleration.cpp); every shader that reads a hit's primitive binds it.
    VkBuffer primitive_order() const { return primitive_order_.buffer; }

    // Backward optical images and BRF.
    // progress, when set, hears (samples done, spp, elapsed ms) after every batch of samples.
    OpticalProductResult simulate_backward(int spp, int max_depth, const OpticalProductRequest& request,
                                           const ProgressCallback& progress);
    ForwardResult simulate_brf(const std::vector<float3>& directions, std::int64_t num_photons, int max_depth,
                               const ProgressCallback& progress);

    // Forward photon flux maps and layered radiation grids.
    FluxResult simulate_flux(int nx, int ny, std::int64_t num_photons, int num_bands, float prob_sun,
                             int max_bounces, int max_depth, int rr_depth, bool decompose,
                             const ProgressCallback& progress);
    ForwardResult simulate_forward_radiation(int nx, int ny, const std::vector<float>& layer_heights,
                                             std::int64_t num_photons, int num_bands, bool per_leaf, float prob_sun,
                                             int max_depth, int rr_depth, int terrain_instance_id, bool decompose,
                                             const ProgressCallback& progress);

    // Device buffers of an energy-balance call whose outputs stay on the
    // device; valid until the next energy-balance call on this manager.
    struct ResidentEnergyBalanceBuffers {
        const Buffer* top = nullptr;
        const Buffer* bottom = nullptr;
        const Buffer* temperatures = nullptr;
        const Buffer* emissivities = nullptr;
    };

    // Scene energy balance: per-triangle top and bottom radiation, band-major.
    // With `resident` the outputs stay on the device and two empty vectors are
    // returned; without `upload_thermal_state` (and without resident thermal
    // buffers) the transport reads the temperatures and emissivities the
    // previous call left on the device.
    std::pair<std::vector<float>, std::vector<float>> run_energy_balance_gpu_impl(
        int band_type, int n_samples, int n_bands, int max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
        const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
        const std::vector<float>& sw_transmittance, std::vector<float>* sunlit_fraction,
        ResidentEnergyBalanceBuffers* resident = nullptr, bool upload_thermal_state = true,
        const Buffer* resident_temperatures = nullptr, const Buffer* resident_emissivities = nullptr);
    std::pair<std::vector<float>, std::vector<float>> run_energy_balance_gpu(
        int band_type, int n_samples, float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos);
    EnergyBalanceResult run_energy_balance_multiband_gpu(
        int n_bands, int n_samples, int max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
        const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
        const std::vector<float>& sw_transmittance);

    // Leaf processes.
    backend::PhysiologyResult solve_physiology(const backend::PhysiologyRequestView& view);
    backend::PhotosynthesisProcessResult execute_photosynthesis_process_static(
        const backend::PhotosynthesisProcessRequestView& view);
    backend::SifProcessResult finalize_sif_process(const backend::SifProcessRequestView& view);
    backend::SifSourceAssemblyResult assemble_sif_source(const backend::SifSourceAssemblyRequestView& view);
    // Element i is scene triangle i; a failed call leaves the scene's
    // emissivities and temperatures as they were.
    backend::EnergyBalanceProcessResult execute_energy_balance_process(
        const backend::EnergyBalanceProcessRequestView& view);
    backend::DynamicPhotosynthesisProcessResult execute_photosynthesis_process_dynamic(
        const backend::DynamicPhotosynthesisProcessRequestView& view);
    void restore_primitive_thermal_state(std::vector<float> emissivities, std::vector<float> temperatures);
    void create_physiology_pipeline();
    void create_photosynthesis_process_pipeline();
    void create_sif_process_pipeline();
    void create_sif_source_assembly_pipeline();
    void create_energy_balance_process_pipeline();
    const LeafProcessPipelines& leaf_pipelines() const { return leaf_pipelines_; }

    // Lidar waveforms and discrete returns.
    LidarResult simulate_lidar(const std::vector<float>& pulse_origins, const std::vector<float>& pulse_directions,
                               int num_pulses, float beam_half_angle_rad, int beam_samples_per_dim,
                               float pulse_energy, float sensor_area, float range_resolution, float min_range,
                               float max_range, int num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                               int max_returns_per_pulse, bool direct_mode);

    // Microwave wavefront: four values per ray.
    std::vector<float> run_microwave_wavefront(
        bool active_mode, int max_depth, float air_temperature, float atmosphere_tau, int soil_count,
        int vegetation_count, int trunk_count, int response_table_size, const std::vector<float>& origins,
        const std::vector<float>& directions, const std::vector<std::int32_t>& material_map,
        const std::vector<float>& passive_soil_table, const std::vector<float>& active_soil_table,
        const std::vector<float>& smooth_soil_table, const std::vector<float>& vegetation_parameters,
        const std::vector<float>& trunk_parameters, const std::vector<float>& trunk_response_table,
        const std::vector<float>& trunk_dihedral_scattering, const std::vector<float>& dihedral_ground_table,
        const std::vector<std::uint32_t>& lut_info, const std::vector<float>& mueller_lut,
        const std::vector<float>& cosine_cdf, const std::vector<float>& azimuth_cdf);

    // Turbid leaf reverse transport from host sample arrays.
    TurbidLeafRRTResult run_turbid_leaf_rrt_gpu(
        const std::vector<float>& positions, const std::vector<float>& normals,
        const std::vector<std::int32_t>& medium_ids, const std::vector<std::int32_t>& instance_ids,
        const std::vector<std::int32_t>& active_offsets, const std::vector<std::int32_t>& active_medium_ids,
        const std::vector<std::int32_t>& active_instance_ids, int n_bands, int rays_per_sample, int max_depth,
        const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
        const std::vector<float>& sky_directional_table, const std::vector<float>& medium_reflectance,
        const std::vector<float>& medium_back_reflectance, const std::vector<float>& medium_transmittance,
        bool thermal_mode, const std::vector<float>& instance_lw_radiance,
        const std::vector<float>& instance_emissivity, float sun_dir_x, float sun_dir_y, float sun_dir_z);

    // The inputs of run_turbid_leaf_rrt_gpu, by name.
    struct TurbidLeafHostInputs {
        const std::vector<float>& positions;
        const std::vector<float>& normals;
        const std::vector<std::int32_t>& medium_ids;
        const std::vector<std::int32_t>& instance_ids;
        const std::vector<std::int32_t>& active_offsets;
        const std::vector<std::int32_t>& active_medium_ids;
        const std::vector<std::int32_t>& active_instance_ids;
        int n_bands;
        int rays_per_sample;
        int max_depth;
        const std::vector<float>& sun_irradiance;
        const std::vector<float>& sky_diffuse_radiance;
        const std::vector<float>& sky_directional_table;
        const std::vector<float>& medium_reflectance;
        const std::vector<float>& medium_back_reflectance;
        const std::vector<float>& medium_transmittance;
        bool thermal_mode;
        const std::vector<float>& instance_lw_radiance;
        const std::vector<float>& instance_emissivity;
        float sun_dir_x;
        float sun_dir_y;
        float sun_dir_z;
    };
    // The same, its five outputs left in the leaf workspace (empty without
    // samples). Device buffers given in `sources` replace the instance sources
    // and the primitive tables.
    struct TurbidLeafDeviceSources {
        const Buffer* instance_lw_radiance = nullptr;
        const Buffer* instance_emissivity = nullptr;
        const Buffer* primitive_temperature = nullptr;
        const Buffer* primitive_emissivity = nullptr;
    };
    std::optional<TurbidLeafRRTResidentResult> run_turbid_leaf_rrt_gpu_impl(const TurbidLeafHostInputs& in,
                                                                            const TurbidLeafDeviceSources& sources);

    // Radiation workspace slots: 0..6 the per-sample transport inputs the
    // unpack pass writes; 7..11 the transport's total top, total bottom,
    // direct top, direct bottom ([n x B] sample-major) and sunlit
    // probability; 12..16 the owner transport tables; 17..19 owner optics;
    // 20 wavelengths; 28 owner accumulators.
    using TurbidRadiationWorkspace = std::array<BufferSlot, 29>;
    TurbidRadiationWorkspace& turbid_radiation_workspace();
    // Leaf transport of a committed domain whose samples live on the device:
    // the owner tables are unpacked per sample, the outputs stay in the
    // workspace. Optional host vectors and device buffers (null when absent)
    // supply the thermal instance sources and the primitive tables.
    TurbidLeafRRTResidentResult run_turbid_leaf_rrt_gpu_resident_impl(
        TurbidRadiationWorkspace& workspace, const Buffer& domain_samples, const Buffer& domain_owner_offsets,
        const backend::TurbidRadiationOwnerTransport& transport, std::uint32_t n_samples, std::uint32_t n_owners,
        const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
        const std::vector<float>& sky_directional_table, int n_bands, int rays_per_sample, int max_depth,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, std::uint32_t seed, bool thermal_mode,
        const std::vector<float>* instance_lw_radiance, const std::vector<float>* instance_emissivity,
        const Buffer* instance_lw_buffer, const Buffer* instance_emissivity_buffer,
        const Buffer* primitive_temperature_buffer, const Buffer* primitive_emissivity_buffer);

    // Pipelines: a create fills its row, replacing what the row held; a
    // destroy empties it (skipping null handles), so that the next use
    // creates it again.
    void create_trace_pipeline();
    // The flux layout and one of its pipelines: specialization constant 0 set
    // to 1 for scenes with optical turbid media (turbid), else to 0, and
    // constant 1 to 1 for scenes whose media hold voxel lattices, else to 0.
    void create_flux_pipeline(bool turbid, bool lattices = false);
    // The flux pipeline of such a scene, created when first needed.
    VkPipeline flux_pipeline(bool turbid, bool lattices);
    void create_turbid_leaf_rrt_pipeline();
    void destroy_turbid_leaf_rrt_pipeline();
    void create_turbid_radiation_assemble_pipeline();
    void destroy_turbid_radiation_assemble_pipeline();
    void create_turbid_physiology_assemble_pipeline();
    void destroy_turbid_physiology_assemble_pipeline();
    void create_turbid_energy_balance_assemble_pipeline();
    void destroy_turbid_energy_balance_assemble_pipeline();
    void destroy_joint_thermo_physiology_pipeline();
    void create_microwave_pipeline();
    void create_lidar_pipeline();
    void destroy_lidar_pipeline();
    void create_energy_balance_pipeline();
    // The plain pipeline of a scene without tiles (tiled false) is built without the tile walk.
    void create_optical_pipeline(std::size_t variant, bool turbid, std::uint32_t emission_mode, bool tiled = true,
                                 bool lattices = false);
    VkPipeline& optical_pipeline_slot(std::size_t variant, bool turbid, std::uint32_t emission_mode, bool tiled,
                                      bool lattices = false);
    // Rows as they stand, null handles when empty.
    const ComputePipeline& trace_pipeline() const { return trace_pipeline_; }
    const ComputePipeline& flux_layout() const { return flux_layout_; }
    const ComputePipeline& energy_balance_pipeline() const { return energy_balance_pipeline_; }
    const ComputePipeline& microwave_pipeline() const { return microwave_pipeline_; }
    const std::array<VkPipeline, 3>& flux_pipelines() const { return flux_pipelines_; }
    const ComputePipeline& turbid_leaf_rrt_pipeline() const { return turbid_leaf_rrt_pipeline_; }
    const ComputePipeline& turbid_radiation_assemble_pipeline() const { return turbid_radiation_assemble_pipeline_; }
    const ComputePipeline& turbid_physiology_assemble_pipeline() const {
        return turbid_physiology_assemble_pipeline_;
    }
    const ComputePipeline& turbid_energy_balance_assemble_pipeline() const {
        return turbid_energy_balance_assemble_pipeline_;
    }
    const ComputePipeline& joint_thermo_physiology_pipeline() const { return joint_pipeline_; }
    const ComputePipeline& lidar_pipeline() const { return lidar_pipeline_; }
    std::string shader_path(const std::string& file_name) const;

    // Stored state read by the bindings and the simulations.
    VulkanContext& context() { return context_; }
    const std::vector<std::unique_ptr<Mesh>>& meshes() const { return meshes_; }
    const std::vector<SceneInstance>& instances() const { return instances_; }
    const std::vector<MaterialData>& materials() const { return materials_; }
    const std::vector<float>& spectral_params() const { return spectral_params_; }
    const EmitterData& emitter() const { return emitter_; }
    const SensorData& sensor() const { return sensor_; }
    bool terrain_following() const { return terrain_following_; }
    std::int32_t num_bands() const { return num_bands_; }
    std::int32_t sky_spectral_offset() const { return sky_spectral_offset_; }
    std::int32_t directional_sky_offset() const { return directional_sky_offset_; }
    std::int32_t hw_sky_spectral_offset() const { return hw_sky_spectral_offset_; }
    float3 hw_sky_sun() const { return hw_sky_sun_; }
    std::int32_t repetition_count() const { return repetitive_count_; }
    float tile_size_x() const { return repetitive_scene_x_size_; }
    float tile_size_y() const { return repetitive_scene_y_size_; }
    float measurement_plane_height() const { return measurement_plane_height_; }
    std::uint8_t emission_mode() const { return emission_mode_; }
    bool sif_only_mode() const { return sif_only_mode_; }
    const std::vector<float>& primitive_temperatures() const { return primitive_temperatures_; }
    const std::vector<float>& primitive_emissivities() const { return primitive_emissivities_; }
    const std::vector<float>& primitive_sif_spectra() const { return primitive_sif_spectra_; }
    std::int32_t n_sif_bands() const { return n_sif_bands_; }
    const std::vector<float>& instance_sif_spectra() const { return instance_sif_spectra_; }
    // The instance SIF spectra padded to instances x bands, followed by their
    // source fields (packed_scene_arrays.cpp); empty without spectra.
    std::vector<float> packed_instance_sif(std::uint64_t bands) const;
    const TurbidResidentTables& turbid_tables() const { return turbid_tables_; }
    TurbidResidentTables& turbid_tables() { return turbid_tables_; }

    // Turbid commits: the armed stage fails once (empty when disarmed).
    std::string turbid_commit_failure_stage;
    void fail_turbid_commit_if(const char* stage);
    // Atomic turbid commits: storages and resident tables change together or not at all.
    void commit_turbid_domains(TurbidDomainStorage&& storage, const std::vector<std::uint64_t>& domain_ids);
    void commit_turbid_states(TurbidStateStorage&& storage);
    void commit_turbid_fields(TurbidFieldStorage&& storage);
    // Field queries on the device; the owner is chosen by the caller.
    backend::TurbidFieldLookupResult lookup_turbid_field(const backend::TurbidFieldToken& token,
                                                         std::uint32_t owner_index, const float* position,
                                                         const float* direction, backend::TurbidFieldSourceKind kind);
    TurbidFieldSpectra diagnostic_turbid_field_spectra(
        const backend::TurbidFieldToken& token) const;
    double turbid_field_integrated_source(const backend::TurbidFieldToken& token) const;
    // Cells, bounds, bins, front and back sources and instance map of the
    // resident source fields of an emission mode (1 thermal, 2 SIF); empty
    // when none.
    std::vector<std::shared_ptr<Buffer>> turbid_observation_tables(std::uint32_t emission_mode, std::int32_t bands);
    TurbidResidencyDiagnostics turbid_residency_diagnostics() const;
    const TurbidDomainStorage& turbid_domains() const { return turbid_domains_; }
    const TurbidStateStorage& turbid_states() const { return turbid_states_; }
    const TurbidFieldStorage& turbid_fields() const { return turbid_fields_; }
    // Per-owner moments of a committed state, reduced on the device.
    std::vector<backend::TurbidComponentAggregate> aggregate_turbid_state(
        const turbid::TurbidStateToken& token, const std::vector<backend::TurbidStateField>& fields);
    // Values of the samples at `sample_indices` (state order), read back from the device.
    TurbidStateSampleDiagnostics diagnostic_turbid_state_samples(
        const turbid::TurbidStateToken& token, const std::vector<std::uint64_t>& sample_indices,
        const std::vector<backend::TurbidStateField>& fields) const;
    // Moments mean, sunlit_mean, shaded_mean, second_moment, variance of
    // `values` weighted by `weights`, reduced on the device.
    backend::TurbidMoments test_turbid_weighted_reduction(const std::vector<float>& values,
                                                         const std::vector<float>& weights);

    // Staged turbid radiation state: device buffers and a storage copy that
    // the commit publishes; dropping it leaves the manager unchanged.
    struct StagedTurbidRadiation {
        TurbidStateStorage states;
        turbid::TurbidStateToken token;
        std::vector<TurbidRadiationGroupResult> groups;
        std::shared_ptr<Buffer> state_values;
        std::shared_ptr<Buffer> convergence;
        std::shared_ptr<Buffer> direct_spectrum;
        std::shared_ptr<Buffer> diffuse_spectrum;
        std::uint32_t band_count = 0;
    };
    // Assembles the radiation state from the transport outputs in the
    // workspace; `unpack` repeats the transport's unpack pass first.
    StagedTurbidRadiation stage_turbid_radiation_assembly(const TurbidDomainStorage::Resident& resident,
                                                          const backend::OwnedTurbidRadiationRequest& request,
                                                          bool unpack = false);
    // The resident transport and the three assemble passes of a radiation
    // run; nothing of the manager changes until the commit.
    StagedTurbidRadiation stage_turbid_radiation_field(const TurbidDomainStorage::Resident& resident,
                                                       const backend::OwnedTurbidRadiationRequest& request);
    void commit_turbid_radiation_field(StagedTurbidRadiation&& staged);
    // Staged static physiology over a committed radiation state.
    struct StagedTurbidStaticPhysiology {
        TurbidStateStorage states;
        turbid::TurbidStateToken token;
        std::vector<backend::TurbidComponentAggregate> groups;
        std::shared_ptr<Buffer> state_values;
        std::shared_ptr<Buffer> convergence;
    };
    StagedTurbidStaticPhysiology stage_turbid_static_physiology(
        const TurbidDomainStorage::Resident& resident, const backend::OwnedTurbidStaticPhysiologyRequest& request,
        const turbid::TurbidStateToken& radiation_token);
    void commit_turbid_static_physiology(StagedTurbidStaticPhysiology&& staged);
    // Staged energy balance over a committed radiation or static-physiology
    // state: the fields of a staged static-physiology state.
    struct StagedTurbidEnergyBalance : StagedTurbidStaticPhysiology {};
    // Energy-balance workspace slots: 0 owner records, 1 absorbed longwave,
    // 2 and 3 top and bottom longwave irradiance, 4 instance emissivity, 6 and
    // 7 sunlit and shaded temperature, 8 instance longwave radiance, 9 shader
    // scratch, 10 largest temperature change, 11 all-converged flag.
    using TurbidEnergyBalanceWorkspace = std::array<BufferSlot, 12>;
    StagedTurbidEnergyBalance stage_turbid_coupled_physiology(const TurbidDomainStorage::Resident& resident,
                                                              const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                              const turbid::TurbidStateToken& source_token);
    StagedTurbidEnergyBalance stage_turbid_energy_balance(const TurbidDomainStorage::Resident& resident,
                                                          const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                          const turbid::TurbidStateToken& source_token);
    void commit_turbid_energy_balance(StagedTurbidEnergyBalance&& staged);

    // Joint thermo-physiology: a stage runs the whole coupled iteration on the
    // device and changes nothing committed; a commit makes it the resident
    // joint result. Move-only; dropping it releases the buffer, then the state.
    struct StagedJointThermoPhysiology {
        backend::JointThermoPhysiologyState state;
        std::shared_ptr<Buffer> element_state;  // 20 columns of one float per element
        std::uint64_t iteration_dispatches = 0;
        std::uint64_t scalar_downloads = 0;

        StagedJointThermoPhysiology() = default;
        StagedJointThermoPhysiology(StagedJointThermoPhysiology&&) noexcept = default;
        StagedJointThermoPhysiology& operator=(StagedJointThermoPhysiology&&) noexcept = default;
        StagedJointThermoPhysiology(const StagedJointThermoPhysiology&) = delete;
        StagedJointThermoPhysiology& operator=(const StagedJointThermoPhysiology&) = delete;
    };
    using JointResidencyCounters = backend::JointResidencyCounters;
    void create_joint_thermo_physiology_pipeline();
    StagedJointThermoPhysiology stage_joint_thermo_physiology(const backend::OwnedJointThermoPhysiologyRequest& request);
    void commit_joint_thermo_physiology(StagedJointThermoPhysiology&& staged) noexcept;
    const backend::JointThermoPhysiologyState& joint_state() const { return joint_state_; }
    const std::shared_ptr<Buffer>& joint_element_state() const { return joint_element_state_; }
    const JointResidencyCounters& joint_counters() const { return joint_counters_; }

private:
    // The copies of the instances that cross a tile face; placement_check_
    // tells what the placement allows.
    std::vector<TileCopy> select_tile_copies(const std::vector<SceneInstance>& instances);
    // Rebuilds the top level when the periodic settings or media change its copies.
    void update_tile_copies();
    void check_periodic_geometry() const;
    void destroy_pipelines();
    void destroy_flux_row();

    VulkanContext& context_;
    std::string trace_shader_path_;
    std::vector<std::unique_ptr<Mesh>> meshes_;
    std::vector<SceneInstance> instances_;
    AccelerationStructure tlas_;
    // The top level without the lattice cells, which the turbid walks query
    // (empty without a lattice: they query tlas_).
    AccelerationStructure walk_tlas_;
    Buffer walk_instance_buffer_;
    const VkAccelerationStructureKHR* walk_tlas() const {
        return walk_tlas_.handle != VK_NULL_HANDLE ? &walk_tlas_.handle : &tlas_.handle;
    }
    // Bottom levels of turbid boxes placed in world coordinates, and the
    // storage, vertex and index buffers they share.
    std::vector<AccelerationStructure> placed_blas_;
    std::vector<Buffer> placed_buffers_;
    // Storage, vertex and index buffers of the meshes' bottom levels, three
    // per pool; pool p holds the meshes from mesh_pools_[p].first_mesh up to
    // the next pool's first.
    struct MeshPool {
        std::size_t first_mesh = 0;
        std::size_t triangles = 0;
    };
    std::vector<Buffer> mesh_buffers_;
    std::vector<MeshPool> mesh_pools_;
    Buffer instance_buffer_;
    Buffer primitive_order_;
    std::vector<TileCopy> tile_copies_;
    std::vector<std::int32_t> instance_outward_;
    std::vector<float> instance_slabs_;
    embree::TurbidLattices lattices_;
    PlacementCheck placement_check_;
    Buffer trace_ray_buffer_;
    Buffer trace_hit_buffer_;
    std::uint64_t trace_capacity_ = 0;
    std::unique_ptr<OpticalWorkspace> optical_workspace_;
    TurbidResidentTables turbid_tables_;
    TurbidDomainStorage turbid_domains_;
    TurbidStateStorage turbid_states_;
    TurbidFieldStorage turbid_fields_;
    std::vector<MaterialData> materials_;
    std::vector<float> spectral_params_;
    std::vector<OpticalTurbidMediumData> optical_turbid_media_;
    std::vector<std::int32_t> material_medium_ids_;
    // The material-to-medium map the instance structures were last built with.
    std::vector<std::int32_t> traced_medium_ids_;
    EmitterData emitter_{};
    SensorData sensor_{};
    std::vector<float> band_wavelengths_;
    std::vector<float> primitive_temperatures_;
    std::vector<float> primitive_emissivities_;
    std::vector<float> primitive_sif_spectra_;
    std::int32_t n_sif_bands_ = 0;
    std::vector<float> instance_temperature_sunlit_;
    std::vector<float> instance_temperature_shaded_;
    std::vector<float> instance_sunlit_fraction_;
    std::vector<float> instance_emissivity_;
    std::vector<float> instance_sif_spectra_;
    std::vector<float> sif_spatial_spectra_;
    std::vector<float> sif_orientation_spectra_;
    std::vector<float> sif_joint_spectra_;
    std::vector<float> sif_direct_joint_spectra_;
    std::vector<float> sif_bounds_min_;
    std::vector<float> sif_bounds_max_;
    std::vector<std::int32_t> sif_grid_dims_;
    std::int32_t sif_spatial_cell_stride_ = 0;
    std::int32_t sif_orientation_theta_bins_ = 0;
    std::int32_t sif_orientation_phi_bins_ = 0;
    float3 bounds_min_{};
    float3 bounds_max_{};
    std::int32_t num_bands_ = 1;
    std::int32_t sky_spectral_offset_ = -1;
    std::int32_t directional_sky_offset_ = -1;
    std::int32_t hw_sky_spectral_offset_ = -1;
    float3 hw_sky_sun_{0.0f, 0.0f, 1.0f};
    std::int32_t repetitive_count_ = 0;
    float repetitive_scene_x_size_ = 0.0f;
    float repetitive_scene_y_size_ = 0.0f;
    bool thermal_mode_ = false;
    std::uint8_t emission_mode_ = 0;
    bool sif_only_mode_ = false;
    bool terrain_following_ = false;
    float measurement_plane_height_ = 0.0f;
    ComputePipeline trace_pipeline_;
    VkDescriptorPool trace_descriptor_pool_ = VK_NULL_HANDLE;
    VkDescriptorSet trace_descriptor_set_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout optical_set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout optical_pipeline_layout_ = VK_NULL_HANDLE;
    // Optical pipelines by band capacity and emission mode, at 3 * variant + mode.
    std::array<VkPipeline, 18> optical_plain_pipelines_{};
    std::array<VkPipeline, 18> optical_untiled_pipelines_{};
    std::array<VkPipeline, 36> optical_turbid_pipelines_{};  // without voxel lattices, then with
    ComputePipeline flux_layout_;
    ComputePipeline energy_balance_pipeline_;
    ComputePipeline lidar_pipeline_;
    ComputePipeline microwave_pipeline_;
    std::array<BufferSlot, 19> microwave_workspace_;
    std::array<BufferSlot, 18> lidar_workspace_;
    std::array<BufferSlot, 15> energy_balance_workspace_;
    // Geometry revision whose triangle records and instance offsets the
    // energy-balance workspace holds.
    std::uint64_t energy_balance_geometry_revision_ = ~std::uint64_t{0};
    bool single_band_closure_ = false;
    // Without optical turbid media, with them, with them and voxel lattices.
    std::array<VkPipeline, 3> flux_pipelines_{};
    ComputePipeline turbid_state_kernel_;  // kept from the first state reduction
    struct TurbidLeafRRTWorkspace {
        std::array<BufferSlot, 33> slots;
    };
    std::unique_ptr<TurbidLeafRRTWorkspace> turbid_leaf_rrt_workspace_;
    ComputePipeline turbid_leaf_rrt_pipeline_;
    std::unique_ptr<TurbidRadiationWorkspace> turbid_radiation_workspace_;
    ComputePipeline turbid_radiation_assemble_pipeline_;
    std::array<BufferSlot, 3> turbid_physiology_workspace_;  // owner records, co2, humidity
    ComputePipeline turbid_physiology_assemble_pipeline_;
    std::unique_ptr<TurbidEnergyBalanceWorkspace> turbid_energy_balance_workspace_;
    ComputePipeline turbid_energy_balance_assemble_pipeline_;
    bool built_ = false;
    backend::GeometryChanges changes_;
    std::uint64_t geometry_build_revision_ = 0;
    LeafProcessPipelines leaf_pipelines_{context_};
    ComputePipeline joint_pipeline_;
    backend::JointThermoPhysiologyState joint_state_;
    std::shared_ptr<Buffer> joint_element_state_;
    JointResidencyCounters joint_counters_;
};

}  // namespace vora::vulkan
