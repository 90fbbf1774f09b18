#pragma once

// The OptiX backend's launcher: ray programs read from PTX files at run
// time, the main pipeline, its shader binding tables, the path buffers and
// the backward launch. It holds no scene: every launch names the scene.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/optical_product_request.h"
#include "core/optical_product_result.h"
#include "core/progress.h"
#include "cpu/flux_result.h"
#include "cpu/forward_result.h"
#include "cpu/lidar_result.h"
#include "microwave/microwave_params.h"
#include "optix/gpu_call_checks.h"
#include "optix/microwave_records.h"
#include "optix/optix_context.h"
#include "optix/scene_manager.h"
#include "process/energy_balance_process_request.h"
#include "process/photosynthesis_dynamic_request.h"
#include "process/photosynthesis_static_request.h"
#include "process/physiology_request.h"
#include "process/sif_process_request.h"
#include "process/sif_source_assembly_request.h"

namespace vora {

// Every binding-table record starts with the 32-byte header of its program group.
template <typename T>
struct alignas(OPTIX_SBT_RECORD_ALIGNMENT) SbtRecord {
    alignas(OPTIX_SBT_RECORD_ALIGNMENT) char header[OPTIX_SBT_RECORD_HEADER_SIZE];
    T data;
};

struct EmptyRecordData {
    char bytes[16];
};

using RaygenRecord = SbtRecord<EmptyRecordData>;
using MissRecord = SbtRecord<EmptyRecordData>;
using HitGroupRecord = SbtRecord<HitGroupData>;
using MwMissRecord = SbtRecord<mw::MwMissData>;
static_assert(sizeof(RaygenRecord) == 48 && sizeof(MissRecord) == 48 && sizeof(MwMissRecord) == 48);
static_assert(sizeof(HitGroupRecord) == 80 && offsetof(HitGroupRecord, data) == 32);

namespace detail {

// A zeroed binding-table record with the header of `group`.
template <typename Record>
Record packed_record(OptixProgramGroup group) {
    Record record;
    std::memset(&record, 0, sizeof record);
    check_optix_call(optixSbtRecordPackHeader(group, &record), "sbt pack");
    return record;
}

// A failed creation is reported under `label`, or under the entry name when none is given.
// A hit group gets the any-hit program anyhit_entry of the same module when given.
OptixProgramGroup create_group(OptixDeviceContext context, OptixProgramGroupKind kind, OptixModule module,
                               const char* entry, const char* label = nullptr, const char* anyhit_entry = nullptr);

// A pipeline of `groups` with trace depth 1 and stack sizes (0, 0, 4096, 1),
// as the energy-balance module's launches use; checked under the two labels.
OptixPipeline create_single_trace_pipeline(OptixDeviceContext context, const OptixPipelineCompileOptions& options,
                                           std::initializer_list<OptixProgramGroup> groups, const char* label,
                                           const char* stack_label);

// Destroys the pipeline and the program groups that exist, leaving each null.
void destroy_pipeline(OptixPipeline& pipeline, std::initializer_list<OptixProgramGroup*> groups);

// The binding table `base` with the raygen record of `group`, allocated under
// `label` and uploaded under `upload_label` into `record` (which replaces the previous one).
OptixShaderBindingTable with_raygen_record(const OptixShaderBindingTable& base, OptixProgramGroup group,
                                           RaygenRecord*& record, const char* label, const char* upload_label);

}  // namespace detail

struct MwLabels;

class Simulator {
public:
    Simulator(OptiXContext& context, const std::string& ptx_dir);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void init();
    std::string read_ptx(const std::string& name) const;
    OptixModule create_module(const std::string& ptx, const std::string& name);
    void build_sbt(SceneManager& scene);
    void allocate_buffers(std::int32_t paths, std::int32_t bands);
    void allocate_film(std::int32_t pixels, std::int32_t bands);
    void free_buffers();
    void cleanup();

    OpticalProductResult simulate(SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                  ProgressCallback progress, const OpticalProductRequest& request);

    // Leaf processes as CUDA kernels on the calling thread's device and the
    // default stream; they use no scene and no member of the simulator.
    backend::PhysiologyResult solve_physiology(const backend::PhysiologyRequestView& view);
    backend::PhotosynthesisProcessResult execute_photosynthesis_process_static(
        const backend::PhotosynthesisProcessRequestView& view);
    backend::SifProcessResult finalize_sif_process(const backend::SifProcessRequestView& view);
    backend::SifSourceAssemblyResult assemble_sif_source(const backend::SifSourceAssemblyRequestView& view);

    // Microwave launches: passive brightness temperature and active backscatter
    // images, [row][column][channel].
    using MicrowaveParams = microwave::MicrowaveParams;
    using MwMaterialRecord = microwave::MwMaterialRecord;
    std::vector<float> simulate_microwave(SceneManager& scene, const MicrowaveParams& params);
    std::vector<float> simulate_active_microwave(SceneManager& scene, const MicrowaveParams& params);
    void init_mw_pipeline();
    void init_mw_active_pipeline();
    void build_sbt_mw(SceneManager& scene);
    void build_sbt_mw_active(SceneManager& scene);
    // Forward photon transport.
    struct ForwardParams {
        std::int32_t nx = 1;
        std::int32_t ny = 1;
        std::vector<float> layer_heights;
        std::int64_t num_photons = 10000000;
        bool per_leaf = false;
        std::vector<float> brf_directions;
        std::int32_t num_brf_dirs = 0;
        float prob_sun = 1.0f;
        bool decompose = false;
        bool track_incident = false;
        std::int32_t max_depth = 16;
        std::int32_t terrain_instance_id = -1;
        ProgressCallback progress;
    };
    ForwardResult simulate_forward(SceneManager& scene, const ForwardParams& params);

    // Flux photon transport.
    struct FluxParams {
        std::int32_t nx = 1;
        std::int32_t ny = 1;
        std::int64_t num_photons = 0;
        float prob_sun = 1.0f;
        std::int32_t max_bounces = 0;
        std::int32_t max_depth = 16;
        std::int32_t rr_depth = 3;
        bool decompose = false;
        ProgressCallback progress;
    };
    FluxResult simulate_flux(SceneManager& scene, const FluxParams& params);

    // The tables of the last build_sbt, for inspection.
    const OptixShaderBindingTable& backward_table() const { return sbt_backward_; }
    const OptixShaderBindingTable& backward_turbid_table() const { return sbt_backward_turbid_; }
    OptixPipeline pipeline() const { return pipeline_; }

    // Energy balance: radiation on the faces of every scene triangle.
    struct EnergyBalanceParams {
        std::int32_t band_type = 0;
        std::int32_t n_samples = 0;
        float sun_irradiance = 0.0f;
        float sky_diffuse_radiance = 0.0f;
        float sky_lw_radiance = 0.0f;
        float sun_dir_x = 0.0f;
        float sun_dir_y = 0.0f;
        float sun_dir_z = 1.0f;
        bool two_sided = true;
        const float* sw_albedos = nullptr;
        std::int32_t sw_albedo_count = 0;
    };
    struct EnergyBalanceDeviceResult {
        double* top = nullptr;
        double* bottom = nullptr;
        std::int32_t primitive_count = 0;
    };
    void init_eb_pipeline();
    void build_sbt_eb(SceneManager& scene);
    EnergyBalanceDeviceResult run_energy_balance_device(SceneManager& scene, const EnergyBalanceParams& params);
    void run_energy_balance(SceneManager& scene, const EnergyBalanceParams& params, std::vector<float>& top,
                            std::vector<float>& bottom);
    backend::EnergyBalanceProcessResult execute_energy_balance_process(
        SceneManager& scene, const backend::EnergyBalanceProcessRequestView& view);
    backend::DynamicPhotosynthesisProcessResult execute_photosynthesis_process_dynamic(
        SceneManager& scene, const backend::DynamicPhotosynthesisProcessRequestView& view);
    // Lidar launch.
    struct LiDARLaunchParams {
        std::vector<float> pulse_origins;
        std::vector<float> pulse_directions;
        std::int32_t num_pulses = 0;
        float beam_half_angle_rad = 5e-4f;
        std::int32_t beam_samples_per_dim = 10;
        float pulse_energy = 1.0f;
        float sensor_area = 0.1f;
        float range_resolution = 0.15f;
        float min_range = 0.0f;
        float max_range = 100.0f;
        std::int32_t num_wavelengths = 1;
        float pulse_fwhm_ns = 4.0f;
        float peak_threshold = 1e-8f;
        std::int32_t max_returns_per_pulse = 5;
        bool direct_mode = false;
    };
    LidarResult simulate_lidar(SceneManager& scene, const LiDARLaunchParams& params);

    // Multiband energy balance: per-band radiation on the faces of every scene
    // triangle and its sunlit fraction, in launches of at most 64 bands.
    struct EnergyBalanceMultibandParams {
        std::int32_t n_bands = 0;
        std::int32_t n_samples = 0;
        std::int32_t max_depth = 0;
        float sun_dir_x = 0.0f;
        float sun_dir_y = 0.0f;
        float sun_dir_z = 1.0f;
        bool two_sided = true;
        const float* sun_irradiance = nullptr;
        const float* sky_diffuse_radiance = nullptr;
        const float* sky_directional_table = nullptr;
        std::int32_t sky_directional_count = 0;
        const float* sw_albedos = nullptr;
        std::int32_t sw_albedo_count = 0;
        const float* sw_reflectance = nullptr;
        const float* sw_back_reflectance = nullptr;
        const float* sw_transmittance = nullptr;
        std::int32_t split_optics_count = 0;
    };
    void init_eb_mb_pipeline();
    void build_sbt_eb_mb(SceneManager& scene);
    void run_energy_balance_multiband(SceneManager& scene, const EnergyBalanceMultibandParams& params,
                                      std::vector<float>& top, std::vector<float>& bottom,
                                      std::vector<float>& sunlit_fraction);

    // Turbid leaf reverse transport: irradiance on virtual leaves inside the
    // optical turbid media, from host samples or a committed domain's
    // resident samples (resident_samples non-zero). Host arrays are borrowed
    // for the call; null spectra are zeros.
    struct TurbidLeafRRTParams {
        const float* positions = nullptr;
        const float* normals = nullptr;
        const std::int32_t* medium_ids = nullptr;
        const std::int32_t* instance_ids = nullptr;
        const std::int32_t* active_medium_offsets = nullptr;
        const std::int32_t* active_medium_ids = nullptr;
        const std::int32_t* active_instance_ids = nullptr;
        std::uint64_t resident_samples = 0;
        std::uint64_t resident_owner_offsets = 0;
        const std::int32_t* owner_medium_ids = nullptr;
        const std::int32_t* owner_instance_ids = nullptr;
        const std::int32_t* owner_active_offsets = nullptr;
        const std::int32_t* owner_active_medium_ids = nullptr;
        const std::int32_t* owner_active_instance_ids = nullptr;
        std::uint32_t owner_count = 0;
        std::uint32_t owner_active_count = 0;
        std::int32_t active_count = 0;
        std::int32_t n_samples = 0;
        std::int32_t n_bands = 0;
        std::int32_t rays_per_sample = 0;
        std::int32_t max_depth = 0;
        std::uint64_t seed = 0;
        float3 sun_dir{0.0f, 0.0f, 1.0f};
        const float* sun_irradiance = nullptr;
        const float* sky_diffuse_radiance = nullptr;
        const float* sky_directional_table = nullptr;
        std::int32_t sky_directional_count = 0;
        const float* medium_reflectance = nullptr;
        const float* medium_back_reflectance = nullptr;
        const float* medium_transmittance = nullptr;
        bool thermal_mode = false;
        const float* instance_lw_radiance = nullptr;
        const float* instance_emissivity = nullptr;
        std::uint64_t instance_lw_radiance_device = 0;
        std::uint64_t instance_emissivity_device = 0;
    };
    // Simulator-owned device results, band-major [bands x samples], valid
    // until the next turbid-leaf launch on this simulator.
    struct TurbidLeafRRTDeviceResult {
        float* top = nullptr;
        float* bottom = nullptr;
        float* direct_top = nullptr;
        float* direct_bottom = nullptr;
        float* sunlit_probability = nullptr;
        std::int64_t sample_count = 0;
        std::int64_t band_count = 0;
    };
    void init_tvl_pipeline();
    void build_sbt_tvl(SceneManager& scene);
    TurbidLeafRRTDeviceResult run_turbid_leaf_rrt_device(SceneManager& scene, const TurbidLeafRRTParams& params);
    void run_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRRTParams& params, std::vector<float>& top,
                             std::vector<float>& bottom, std::vector<float>& direct_top,
                             std::vector<float>& direct_bottom, std::vector<float>& sunlit_probability);

private:
    // Builds the pipeline of another raygen program of the energy-balance
    // module (joining its miss and hit groups) once; a failure leaves nothing
    // of it behind.
    void init_eb_raygen_variant(bool& initialized, void (Simulator::*destroy)(), void (*register_program)(),
                                OptixProgramGroup& raygen, OptixPipeline& pipeline, const char* entry,
                                const char* group_name, const char* pipeline_name, const char* stack_name);
    OptiXContext& context_;
    std::string ptx_dir_;

    bool initialized_ = false;
    OptixModule module_raygen_backward_ = nullptr;
    OptixModule module_raygen_forward_ = nullptr;
    OptixModule module_closesthit_ = nullptr;
    OptixModule module_miss_ = nullptr;
    OptixModule module_raygen_flux_ = nullptr;
    OptixProgramGroup pg_raygen_backward_ = nullptr;
    OptixProgramGroup pg_raygen_backward_turbid_ = nullptr;
    OptixProgramGroup pg_raygen_forward_ = nullptr;
    OptixProgramGroup pg_raygen_forward_turbid_ = nullptr;
    OptixProgramGroup pg_raygen_flux_ = nullptr;
    OptixProgramGroup pg_miss_radiance_ = nullptr;
    OptixProgramGroup pg_miss_shadow_ = nullptr;
    OptixProgramGroup pg_hit_radiance_ = nullptr;
    OptixProgramGroup pg_hit_shadow_ = nullptr;
    OptixPipeline pipeline_ = nullptr;
    OptixPipelineCompileOptions pipeline_compile_options_{};

    OptixShaderBindingTable sbt_backward_{};
    OptixShaderBindingTable sbt_backward_turbid_{};
    RaygenRecord* raygen_backward_record_ = nullptr;
    RaygenRecord* raygen_backward_turbid_record_ = nullptr;
    MissRecord* miss_records_ = nullptr;
    HitGroupRecord* hit_records_ = nullptr;

    double* film_ = nullptr;
    void* hits_ = nullptr;
    void* rngs_ = nullptr;
    float* tp_ = nullptr;
    float* rad_ = nullptr;
    LaunchParams* params_device_ = nullptr;
    std::int32_t path_count_ = 0;
    std::int32_t path_bands_ = 0;
    std::int32_t film_pixels_ = 0;
    std::int32_t film_bands_ = 0;

    void destroy_main_pipeline();

    // Energy balance.
    OptixModule module_eb_ = nullptr;
    OptixProgramGroup pg_raygen_eb_ = nullptr;
    OptixProgramGroup pg_miss_eb_ = nullptr;
    OptixProgramGroup pg_hit_eb_ = nullptr;
    OptixPipeline pipeline_eb_ = nullptr;
    bool eb_initialized_ = false;
    OptixShaderBindingTable sbt_eb_{};
    RaygenRecord* raygen_eb_record_ = nullptr;
    MissRecord* miss_eb_record_ = nullptr;
    HitGroupRecord* hit_eb_records_ = nullptr;
    double* eb_top_ = nullptr;
    double* eb_bottom_ = nullptr;
    std::int32_t eb_primitive_count_ = 0;
    float* eb_sw_albedos_ = nullptr;
    std::int32_t eb_sw_albedo_count_ = 0;
    void destroy_eb();

    // Microwave family: pipelines, tables and the buffers both launches share.
    std::vector<float> run_microwave(SceneManager& scene, const MicrowaveParams& params, bool active);
    void upload_mw_materials(const MicrowaveParams& params, const MwLabels& labels);
    void free_microwave();
    OptixModule module_raygen_passive_ = nullptr;
    OptixModule module_raygen_active_ = nullptr;
    OptixModule module_miss_mw_ = nullptr;
    OptixModule module_closesthit_mw_ = nullptr;
    OptixProgramGroup pg_raygen_mw_ = nullptr;
    OptixProgramGroup pg_raygen_mw_active_ = nullptr;
    OptixProgramGroup pg_miss_mw_ = nullptr;
    OptixProgramGroup pg_hit_mw_ = nullptr;
    OptixPipeline pipeline_mw_ = nullptr;
    OptixPipeline pipeline_mw_active_ = nullptr;
    OptixShaderBindingTable sbt_mw_{};
    OptixShaderBindingTable sbt_mw_active_{};
    RaygenRecord* mw_raygen_record_ = nullptr;
    RaygenRecord* mw_active_raygen_record_ = nullptr;
    MwMissRecord* mw_miss_records_ = nullptr;
    HitGroupRecord* mw_hit_records_ = nullptr;
    float* mw_film_ = nullptr;
    void* mw_hits_ = nullptr;
    void* mw_rngs_ = nullptr;
    std::int32_t mw_pixels_ = 0;
    std::int32_t mw_channels_ = 0;
    void* mw_materials_ = nullptr;
    std::int32_t mw_material_count_ = 0;
    std::int32_t* mw_material_map_ = nullptr;
    void* mw_params_device_ = nullptr;
    std::vector<float*> mw_mueller_luts_;
    std::vector<float*> mw_cdf_cts_;
    std::vector<float*> mw_cdf_dphi_;
    std::vector<float*> mw_specular_luts_;
    // Forward photon transport: its raygen record and persistent buffers.
    RaygenRecord* raygen_forward_record_ = nullptr;
    double* fpar_grid_ = nullptr;
    double* fpar_direct_ = nullptr;
    double* fpar_diffuse_ = nullptr;
    float* layer_heights_ = nullptr;
    double* leaf_absorption_ = nullptr;
    std::int32_t* leaf_offsets_ = nullptr;
    double* terrain_ = nullptr;
    RaygenRecord* raygen_flux_record_ = nullptr;
    double* flux_down_ = nullptr;
    double* flux_up_ = nullptr;
    double* flux_direct_ = nullptr;
    double* flux_diffuse_ = nullptr;
    void free_forward_buffers();
    // The head of a forward or flux launch block, after allocate_buffers.
    LaunchParams photon_launch_params(const SceneData& scene_data, std::int32_t max_depth, std::int32_t rr_depth) const;
    // Uploads params, launches the photon batches of a forward or flux call and reports progress; the batch count.
    std::int64_t run_photon_batches(LaunchParams& params, const OptixShaderBindingTable& table,
                                    std::int64_t num_photons, std::int64_t capacity,
                                    const ProgressCallback& progress, const char* upload_label,
                                    const char* launch_label, const char* sync_label);
    // Lidar launch: its program joins the main pipeline on first use; its
    // buffers only grow.
    struct LidarBuffer {
        void* data = nullptr;
        std::size_t capacity = 0;
    };
    OptixModule module_raygen_lidar_ = nullptr;
    OptixProgramGroup pg_raygen_lidar_ = nullptr;
    RaygenRecord* raygen_lidar_record_ = nullptr;
    OptixShaderBindingTable sbt_lidar_{};
    LidarBuffer lidar_origins_, lidar_directions_, lidar_beam_xy_, lidar_beam_weights_, lidar_raw_,
        lidar_convolved_, lidar_kernel_, lidar_ranges_, lidar_slots_, lidar_peak_counts_, lidar_direct_points_,
        lidar_direct_count_;
    void ensure_lidar_pipeline();
    void ensure_lidar_buffer(LidarBuffer& buffer, std::size_t bytes, const char* label);
    void free_lidar_buffers();

    // Multiband energy balance: its raygen group joins the energy-balance
    // module's miss and hit groups; buffers keep the value count they were made for.
    struct DeviceFloats {
        float* data = nullptr;
        std::int64_t count = 0;
    };
    struct DeviceSums {
        double* data = nullptr;
        std::int64_t count = 0;
    };
    OptixProgramGroup pg_raygen_eb_mb_ = nullptr;
    OptixPipeline pipeline_eb_mb_ = nullptr;
    bool eb_mb_initialized_ = false;
    OptixShaderBindingTable sbt_eb_mb_{};
    RaygenRecord* raygen_eb_mb_record_ = nullptr;
    DeviceSums eb_mb_top_, eb_mb_bottom_, eb_mb_sunlit_;
    DeviceFloats eb_mb_sun_, eb_mb_sky_, eb_directional_sky_, eb_mb_albedos_, eb_mb_reflectance_,
        eb_mb_back_reflectance_, eb_mb_transmittance_;
    void run_eb_mb_launch(SceneManager& scene, const EnergyBalanceMultibandParams& params, std::int32_t primitives,
                          std::vector<float>& top, std::vector<float>& bottom, std::vector<float>& sunlit_fraction);
    void destroy_eb_mb();

    // Turbid leaf reverse transport: its raygen group joins the
    // energy-balance module's miss and hit groups; buffers only grow.
    template <typename T>
    struct GrownBuffer {
        T* data = nullptr;
        std::int64_t capacity = 0;
    };
    OptixProgramGroup pg_raygen_tvl_ = nullptr;
    OptixPipeline pipeline_tvl_ = nullptr;
    bool tvl_initialized_ = false;
    OptixShaderBindingTable sbt_tvl_{};
    RaygenRecord* raygen_tvl_record_ = nullptr;
    GrownBuffer<float3> tvl_positions_, tvl_normals_;
    GrownBuffer<std::int32_t> tvl_medium_ids_, tvl_instance_ids_, tvl_active_offsets_, tvl_active_medium_ids_,
        tvl_active_instance_ids_;
    GrownBuffer<float> tvl_sunlit_, tvl_sun_, tvl_sky_, tvl_top_, tvl_bottom_, tvl_direct_top_, tvl_direct_bottom_,
        tvl_reflectance_, tvl_back_reflectance_, tvl_transmittance_;
    float* tvl_instance_lw_ = nullptr;
    float* tvl_instance_emissivity_ = nullptr;
    void destroy_tvl();
};

}  // namespace vora
