// Energy-balance launch: face reverse transport on every scene triangle.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "optix/device_upload.h"
#include "optix/energy_balance_region.h"
#include "optix/gpu_call_checks.h"
#include "optix/simulator.h"

#if !VORA_REAL_GPU_PLATFORM
#include <mutex>

#include "platform/gpu_host/host_programs.h"

extern "C" {
void __raygen__eb_rrt();
void __miss__eb_rrt();
void __closesthit__eb_rrt();
void __anyhit__eb_rrt();
}
#endif

namespace vora {

using detail::create_group;

namespace {

// A record with its header packed for `group`, and every data byte zero until the caller fills it.
template <typename Record>
Record eb_record(OptixProgramGroup group) {
    Record record;
    std::memset(&record, 0, sizeof record);
    check_optix_call(optixSbtRecordPackHeader(group, &record), "sbt pack");
    return record;
}

// A zeroed device buffer of `count` sums, reallocated when the count changed.
void zeroed_sums(double*& buffer, std::int32_t& recorded, std::int32_t count, const char* alloc_label,
                 const char* zero_label) {
    const auto bytes = static_cast<std::size_t>(count) * sizeof(double);
    // `recorded` is read, never written. The caller updates the stored count only after both
    // buffers are sized, so top and bottom compare against the same old count.
    if (buffer == nullptr || recorded != count) {
        free_device(buffer);
        void* allocated = nullptr;
        check_cuda_call(cudaMalloc(&allocated, bytes), alloc_label);
        buffer = static_cast<double*>(allocated);
    }
    // The buffer is zeroed on every call, whether it was reused or not.
    check_cuda_call(cudaMemset(buffer, 0, bytes), zero_label);
}

// The host-compiled twins of the energy-balance programs, for the GPU host layer.
void register_eb_programs() {
#if !VORA_REAL_GPU_PLATFORM
    // call_once keeps repeated pipeline builds from registering the programs twice.
    static std::once_flag once;
    std::call_once(once, [] {
        gpu_host::register_host_program("__raygen__eb_rrt", &__raygen__eb_rrt);
        gpu_host::register_host_program("__miss__eb_rrt", &__miss__eb_rrt);
        gpu_host::register_host_program("__closesthit__eb_rrt", &__closesthit__eb_rrt);
        gpu_host::register_host_program("__anyhit__eb_rrt", &__anyhit__eb_rrt);
    });
#endif
}

}  // namespace

void Simulator::init_eb_pipeline() {
    // Returns at once when the pipeline is already built; otherwise destroy_eb first clears
    // leftovers, including the TVL and multiband variants built on this module.
    if (eb_initialized_) {
        return;
    }
    if (!initialized_) {
        init();
    }
    destroy_eb();
    register_eb_programs();
    // Any failure destroys the partly built module, groups and pipeline and rethrows, leaving
    // eb_initialized_ false.
    try {
        module_eb_ = create_module(read_ptx("raygen_eb_rrt"), "raygen_eb_rrt");
        const OptixDeviceContext ctx = context_.optix_context();
        pg_raygen_eb_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_eb_, "__raygen__eb_rrt", "pg_raygen_eb");
        pg_miss_eb_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_MISS, module_eb_, "__miss__eb_rrt", "pg_miss_eb");
        // The hit group pairs the closest-hit and any-hit entry points of the same module.
        pg_hit_eb_ =
            create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_eb_, "__closesthit__eb_rrt", "pg_hit_eb",
                         "__anyhit__eb_rrt");
        pipeline_eb_ = detail::create_single_trace_pipeline(ctx, pipeline_compile_options_,
                                                            {pg_raygen_eb_, pg_miss_eb_, pg_hit_eb_}, "pipeline_eb",
                                                            "stack_eb");
    } catch (...) {
        destroy_eb();
        throw;
    }
    eb_initialized_ = true;
}

void Simulator::init_eb_raygen_variant(bool& initialized, void (Simulator::*destroy)(), void (*register_program)(),
                                       OptixProgramGroup& raygen, OptixPipeline& pipeline, const char* entry,
                                       const char* group_name, const char* pipeline_name, const char* stack_name) {
    // Builds a variant pipeline that differs only in its raygen entry. The base pipeline comes
    // first because the variant takes module_eb_ and the base miss and hit groups. The variant's
    // destroy runs before the build and again on failure, and the flag is set only on success.
    if (initialized) {
        return;
    }
    init_eb_pipeline();
    (this->*destroy)();
    register_program();
    try {
        const OptixDeviceContext ctx = context_.optix_context();
        raygen = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_eb_, entry, group_name);
        pipeline = detail::create_single_trace_pipeline(ctx, pipeline_compile_options_,
                                                        {raygen, pg_miss_eb_, pg_hit_eb_}, pipeline_name, stack_name);
    } catch (...) {
        (this->*destroy)();
        throw;
    }
    initialized = true;
}

void Simulator::destroy_eb() {
    // Variants go first because they use this module and these groups; the module is destroyed
    // last, after the pipeline and groups.
    destroy_tvl();
    destroy_eb_mb();
    free_device(raygen_eb_record_);
    free_device(miss_eb_record_);
    free_device(hit_eb_records_);
    sbt_eb_ = OptixShaderBindingTable{};
    free_device(eb_top_);
    free_device(eb_bottom_);
    free_device(eb_sw_albedos_);
    // Zero counts make the next run reallocate its buffers.
    eb_primitive_count_ = 0;
    eb_sw_albedo_count_ = 0;
    detail::destroy_pipeline(pipeline_eb_, {&pg_raygen_eb_, &pg_miss_eb_, &pg_hit_eb_});
    if (module_eb_ != nullptr) {
        optixModuleDestroy(module_eb_);
        module_eb_ = nullptr;
    }
    eb_initialized_ = false;
}

void Simulator::build_sbt_eb(SceneManager& scene) {
    // Records of any earlier build are freed before new ones are uploaded, so each build leaves
    // one set.
    free_device(raygen_eb_record_);
    free_device(miss_eb_record_);
    free_device(hit_eb_records_);
    sbt_eb_ = OptixShaderBindingTable{};
    raygen_eb_record_ = device_copy_of(std::vector{eb_record<RaygenRecord>(pg_raygen_eb_)}, "sbt rg eb", "sbt rg eb up");
    miss_eb_record_ = device_copy_of(std::vector{eb_record<MissRecord>(pg_miss_eb_)}, "sbt miss eb", "sbt miss eb up");
    const std::vector<HitGroupData> meshes = scene.get_hitgroup_data();
    // A scene with no meshes still gets one pair of hit records, with zero data.
    const std::size_t pairs = std::max<std::size_t>(1, meshes.size());
    std::vector<HitGroupRecord> hits(2 * pairs);
    // Each mesh gets two identical records. Example: 3 meshes give 6 hit records, at indices 2m
    // and 2m + 1 for mesh m.
    for (std::size_t m = 0; m < pairs; ++m) {
        hits[2 * m] = eb_record<HitGroupRecord>(pg_hit_eb_);
        hits[2 * m + 1] = eb_record<HitGroupRecord>(pg_hit_eb_);
        if (m < meshes.size()) {
            hits[2 * m].data = meshes[m];
            hits[2 * m + 1].data = meshes[m];
        }
    }
    hit_eb_records_ = device_copy_of(hits, "sbt hg eb", "sbt hg eb up");
    sbt_eb_.raygenRecord = reinterpret_cast<CUdeviceptr>(raygen_eb_record_);
    sbt_eb_.missRecordBase = reinterpret_cast<CUdeviceptr>(miss_eb_record_);
    sbt_eb_.missRecordStrideInBytes = sizeof(MissRecord);
    sbt_eb_.missRecordCount = 1;
    sbt_eb_.hitgroupRecordBase = reinterpret_cast<CUdeviceptr>(hit_eb_records_);
    sbt_eb_.hitgroupRecordStrideInBytes = sizeof(HitGroupRecord);
    sbt_eb_.hitgroupRecordCount = static_cast<unsigned int>(hits.size());
}

// Returns device pointers owned by the simulator; they stay valid until a later call with another
// primitive count or destroy_eb frees them.
Simulator::EnergyBalanceDeviceResult Simulator::run_energy_balance_device(SceneManager& scene,
                                                                          const EnergyBalanceParams& params) {
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Scene not built. Call scene.build() first.");
    }
    if (!initialized_) {
        init();
    }
    init_eb_pipeline();
    build_sbt_eb(scene);
    const std::int32_t primitives = scene.n_primitives();
    if (primitives < 1) {
        throw std::runtime_error("run_energy_balance: scene has 0 primitives");
    }
    if (params.n_samples < 1) {
        throw std::runtime_error("run_energy_balance: n_samples must be > 0");
    }
    // A null array or a non-positive count means no albedos; otherwise the count must equal the
    // primitive count.
    if (params.sw_albedos != nullptr && params.sw_albedo_count > 0 && params.sw_albedo_count != primitives) {
        throw std::runtime_error("run_energy_balance: sw_albedos must have n_primitives values");
    }
    // A changed primitive count frees both sum buffers and resets the count, so zeroed_sums
    // reallocates them.
    if (primitives != eb_primitive_count_) {
        free_device(eb_top_);
        free_device(eb_bottom_);
        eb_primitive_count_ = 0;
    }
    std::int32_t recorded = eb_primitive_count_;
    zeroed_sums(eb_top_, recorded, primitives, "eb top alloc", "eb top zero");
    zeroed_sums(eb_bottom_, recorded, primitives, "eb bot alloc", "eb bot zero");
    eb_primitive_count_ = primitives;

    const SceneData scene_data = scene.get_scene_data();
    if (params_device_ == nullptr) {
        allocate_buffers(1, std::max(1, scene_data.band_count));
    }
    // The albedo buffer is kept across calls and reallocated only when the count changes; its
    // contents are uploaded on every call.
    const bool albedos = params.sw_albedos != nullptr && params.sw_albedo_count > 0;
    if (albedos) {
        if (eb_sw_albedos_ == nullptr || params.sw_albedo_count != eb_sw_albedo_count_) {
            free_device(eb_sw_albedos_);
            eb_sw_albedo_count_ = 0;
            void* allocated = nullptr;
            check_cuda_call(cudaMalloc(&allocated, static_cast<std::size_t>(params.sw_albedo_count) * sizeof(float)),
                            "eb sw_albedos alloc");
            eb_sw_albedos_ = static_cast<float*>(allocated);
            eb_sw_albedo_count_ = params.sw_albedo_count;
        }
        check_cuda_call(cudaMemcpy(eb_sw_albedos_, params.sw_albedos,
                                   static_cast<std::size_t>(params.sw_albedo_count) * sizeof(float),
                                   cudaMemcpyHostToDevice),
                        "eb sw_albedos upload");
    }

    LaunchParams block;
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    block.scene = scene_data;
    EnergyBalanceRegion& eb = energy_balance_region(block);
    // Unlike the multiband launch, the band type and the scalar sun and sky values come straight
    // from params.
    eb.band_type = params.band_type;
    eb.n_samples = params.n_samples;
    eb.sun_irradiance = params.sun_irradiance;
    eb.sky_diffuse_radiance = params.sky_diffuse_radiance;
    eb.sky_lw_radiance = params.sky_lw_radiance;
    eb.sun_dir = float3{params.sun_dir_x, params.sun_dir_y, params.sun_dir_z};
    eb.top = eb_top_;
    // A one-sided run passes no bottom buffer and returns null for it, while the buffer itself is
    // still allocated and zeroed.
    eb.bottom = params.two_sided ? eb_bottom_ : nullptr;
    eb.sw_albedos = albedos ? eb_sw_albedos_ : nullptr;
    check_cuda_call(cudaMemcpy(params_device_, &block, sizeof block, cudaMemcpyHostToDevice), "params eb");

    // The launch grid is largest_mesh_triangle_count by lookup_instance_count by n_samples, as in
    // the multiband launch.
    const std::int32_t width = scene_data.largest_mesh_triangle_count;
    const std::int32_t height = scene_data.lookup_instance_count;
    if (width <= 0 || height <= 0) {
        throw std::runtime_error("EB RRT: scene has no geometry. Call scene.build() first.");
    }
    check_optix_call(optixLaunch(pipeline_eb_, context_.stream(), reinterpret_cast<CUdeviceptr>(params_device_),
                                 sizeof(LaunchParams), &sbt_eb_, static_cast<unsigned int>(width),
                                 static_cast<unsigned int>(height), static_cast<unsigned int>(params.n_samples)),
                     "launch eb");
    // The returned sums are complete only after this synchronization.
    check_cuda_call(cudaDeviceSynchronize(), "sync eb");
    return {eb_top_, params.two_sided ? eb_bottom_ : nullptr, primitives};
}

// Downloads one value per primitive for each side; one-sided runs leave bottom empty.
void Simulator::run_energy_balance(SceneManager& scene, const EnergyBalanceParams& params, std::vector<float>& top,
                                   std::vector<float>& bottom) {
    const EnergyBalanceDeviceResult result = run_energy_balance_device(scene, params);
    download_sums(top, result.top, result.primitive_count, "download eb top");
    if (result.bottom != nullptr) {
        download_sums(bottom, result.bottom, result.primitive_count, "download eb bot");
    } else {
        bottom.clear();
    }
}

}  // namespace vora
