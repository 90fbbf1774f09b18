#pragma once

// The OptiX backend's launcher: ray programs read from PTX files at run
// time, the main pipeline, its shader binding tables, the path buffers and
// the backward launch. It holds no scene: every launch names the scene.

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/optical_product_request.h"
#include "bindings/optical_product_result.h"
#include "cpu/lidar_result.h"
#include "module/progress.h"
#include "optix/optix_context.h"
#include "optix/scene_manager.h"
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
static_assert(sizeof(RaygenRecord) == 48 && sizeof(MissRecord) == 48);
static_assert(sizeof(HitGroupRecord) == 80 && offsetof(HitGroupRecord, data) == 32);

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

    // The tables of the last build_sbt, for inspection.
    const OptixShaderBindingTable& backward_table() const { return sbt_backward_; }
    const OptixShaderBindingTable& backward_turbid_table() const { return sbt_backward_turbid_; }
    OptixPipeline pipeline() const { return pipeline_; }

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

private:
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

    float* film_ = nullptr;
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
};

}  // namespace vora
