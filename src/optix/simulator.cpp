/*
 * Builds and owns the OptiX programs, pipeline, shader binding tables and device work buffers used
 * for launches. init reads PTX text from ptx_dir_, compiles five modules, creates nine program
 * groups and links them into one pipeline, rolling everything back if any step throws. build_sbt
 * uses those groups and the scene's hit-group data to lay out miss records and per-mesh hit
 * records, which two tables share; the tables differ only in their raygen record.
 * ensure_lidar_pipeline also relies on the groups from init and adds a lidar program by relinking
 * the whole pipeline. Work buffers are reallocated only when their requested sizes change, and
 * cleanup releases everything with the pipeline last.
 */
#include "optix/simulator.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "optix/device_upload.h"
#include "optix/gpu_call_checks.h"

namespace vora {
namespace {

// Size in bytes of the stack buffers that receive OptiX compile and link logs.
constexpr std::size_t log_capacity = 4096;

}  // namespace

// Only a reference to the context is kept, so the context must outlive the simulator.
Simulator::Simulator(OptiXContext& context, const std::string& ptx_dir) : context_(context), ptx_dir_(ptx_dir) {}

// Destruction runs the full cleanup, so device memory and OptiX objects are released even without
// an explicit call.
Simulator::~Simulator() { cleanup(); }

// Reads name.ptx under ptx_dir_ in binary mode and returns the whole file. A missing file throws
// with the full path in the message.
std::string Simulator::read_ptx(const std::string& name) const {
    const std::string path = ptx_dir_ + "/" + name + ".ptx";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("Cannot open PTX: " + path);
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

OptixModule Simulator::create_module(const std::string& ptx, const std::string& name) {
    // A maxRegisterCount of 0 leaves the register limit to OptiX. Modules compile against
    // pipeline_compile_options_, which init sets first because every module linked into one
    // pipeline must use the same options.
    OptixModuleCompileOptions module_options{};
    module_options.maxRegisterCount = 0;
    module_options.optLevel = OPTIX_COMPILE_OPTIMIZATION_DEFAULT;
    module_options.debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;
    char log[log_capacity] = {};
    std::size_t log_size = sizeof log;
    OptixModule module = nullptr;
    const OptixResult result = optixModuleCreate(context_.optix_context(), &module_options, &pipeline_compile_options_,
                                                 ptx.c_str(), ptx.size(), log, &log_size, &module);
    if (result != OPTIX_SUCCESS) {
        // The log is printed before throwing because the exception message carries only the module
        // name.
        std::fprintf(stderr, "[Module %s] %s\n", name.c_str(), log);
        std::fflush(stderr);
        throw std::runtime_error("Module create failed: " + name);
    }
    return module;
}

namespace detail {

// Hit groups take a closest-hit entry and, when anyhit_entry is given, an any-hit entry from the
// same module. Miss groups take a miss entry, and every other kind is set up as ray generation.
// The error label falls back to the entry name.
OptixProgramGroup create_group(OptixDeviceContext context, OptixProgramGroupKind kind, OptixModule module,
                               const char* entry, const char* label, const char* anyhit_entry) {
    OptixProgramGroupDesc desc{};
    desc.kind = kind;
    if (kind == OPTIX_PROGRAM_GROUP_KIND_HITGROUP) {
        desc.hitgroup.moduleCH = module;
        desc.hitgroup.entryFunctionNameCH = entry;
        if (anyhit_entry != nullptr) {
            desc.hitgroup.moduleAH = module;
            desc.hitgroup.entryFunctionNameAH = anyhit_entry;
        }
    } else if (kind == OPTIX_PROGRAM_GROUP_KIND_MISS) {
        desc.miss.module = module;
        desc.miss.entryFunctionName = entry;
    } else {
        desc.raygen.module = module;
        desc.raygen.entryFunctionName = entry;
    }
    OptixProgramGroupOptions options{};
    char log[log_capacity];
    std::size_t log_size = sizeof log;
    OptixProgramGroup group = nullptr;
    check_optix_call(optixProgramGroupCreate(context, &desc, 1, &options, log, &log_size, &group),
                     label != nullptr ? label : entry);
    return group;
}

// Links a pipeline that allows one level of trace calls, with a 4096-byte continuation stack and a
// traversable graph depth of 1.
OptixPipeline create_single_trace_pipeline(OptixDeviceContext context, const OptixPipelineCompileOptions& options,
                                           std::initializer_list<OptixProgramGroup> groups, const char* label,
                                           const char* stack_label) {
    OptixPipelineLinkOptions link{};
    link.maxTraceDepth = 1;
    char log[log_capacity];
    std::size_t log_size = sizeof log;
    OptixPipeline pipeline = nullptr;
    check_optix_call(optixPipelineCreate(context, &options, &link, groups.begin(),
                                         static_cast<unsigned int>(groups.size()), log, &log_size, &pipeline),
                     label);
    const OptixResult stack = optixPipelineSetStackSize(pipeline, 0, 0, 4096, 1);
    // A pipeline whose stack size could not be set is destroyed before the error is reported, so
    // it does not leak.
    if (stack != OPTIX_SUCCESS) {
        optixPipelineDestroy(pipeline);
        check_optix_call(stack, stack_label);
    }
    return pipeline;
}

// Each handle is set to null after it is destroyed, so a second call does nothing.
void destroy_pipeline(OptixPipeline& pipeline, std::initializer_list<OptixProgramGroup*> groups) {
    if (pipeline != nullptr) {
        optixPipelineDestroy(pipeline);
        pipeline = nullptr;
    }
    for (OptixProgramGroup* group : groups) {
        if (*group != nullptr) {
            optixProgramGroupDestroy(*group);
            *group = nullptr;
        }
    }
}

// Frees any previous record, uploads one record for group, and returns a copy of base pointing at
// it; base itself is unchanged. The device memory stays owned through record until the next call
// or a free.
OptixShaderBindingTable with_raygen_record(const OptixShaderBindingTable& base, OptixProgramGroup group,
                                           RaygenRecord*& record, const char* label, const char* upload_label) {
    free_device(record);
    record = device_copy_of(std::vector{packed_record<RaygenRecord>(group)}, label, upload_label);
    OptixShaderBindingTable table = base;
    table.raygenRecord = reinterpret_cast<CUdeviceptr>(record);
    return table;
}

}  // namespace detail

using detail::create_group;
using detail::packed_record;

void Simulator::init() {
    // Returns at once when a pipeline is already built.
    if (initialized_) {
        return;
    }
    // A failed build starts again from nothing on the next call.
    destroy_main_pipeline();
    try {
        pipeline_compile_options_ = OptixPipelineCompileOptions{};
        pipeline_compile_options_.usesMotionBlur = 0;
        pipeline_compile_options_.traversableGraphFlags = 0;
        // Two payload values and two attribute values per ray. The device programs must use the
        // same counts and a launch-parameter variable named params.
        pipeline_compile_options_.numPayloadValues = 2;
        pipeline_compile_options_.numAttributeValues = 2;
        pipeline_compile_options_.exceptionFlags = 0;
        pipeline_compile_options_.pipelineLaunchParamsVariableName = "params";
        pipeline_compile_options_.usesPrimitiveTypeFlags = 0;

        // Modules are compiled one at a time. A throw at any step reaches the catch below with the
        // earlier modules already created.
        module_raygen_backward_ = create_module(read_ptx("raygen_backward"), "raygen_backward");
        module_closesthit_ = create_module(read_ptx("closesthit"), "closesthit");
        module_miss_ = create_module(read_ptx("miss"), "miss");
        module_raygen_forward_ = create_module(read_ptx("raygen_forward"), "raygen_forward");
        module_raygen_flux_ = create_module(read_ptx("raygen_flux"), "raygen_flux");

        const OptixDeviceContext ctx = context_.optix_context();
        pg_raygen_backward_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_backward_,
                                           "__raygen__backward");
        // The turbid variants are separate entry points in the same raygen modules.
        pg_raygen_backward_turbid_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_backward_,
                                                  "__raygen__backward_turbid");
        pg_raygen_forward_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_forward_,
                                          "__raygen__forward");
        pg_raygen_forward_turbid_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_forward_,
                                                 "__raygen__forward_turbid");
        pg_raygen_flux_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_flux_, "__raygen__flux");
        pg_miss_radiance_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_MISS, module_miss_, "__miss__radiance");
        pg_miss_shadow_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_MISS, module_miss_, "__miss__shadow");
        // Only the radiance hit group has an any-hit program; the shadow group uses closest-hit
        // alone.
        pg_hit_radiance_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_closesthit_,
                                        "__closesthit__radiance", nullptr, "__anyhit__radiance");
        pg_hit_shadow_ = create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_closesthit_,
                                      "__closesthit__shadow");

        const OptixProgramGroup groups[] = {pg_raygen_backward_, pg_raygen_backward_turbid_, pg_raygen_forward_,
                                            pg_raygen_forward_turbid_, pg_raygen_flux_, pg_miss_radiance_,
                                            pg_miss_shadow_, pg_hit_radiance_, pg_hit_shadow_};
        OptixPipelineLinkOptions link{};
        // A trace depth of 2 lets a program started by one trace call issue one more.
        link.maxTraceDepth = 2;
        char log[log_capacity];
        std::size_t log_size = sizeof log;
        check_optix_call(optixPipelineCreate(ctx, &pipeline_compile_options_, &link, groups,
                                             static_cast<unsigned int>(std::size(groups)), log, &log_size, &pipeline_),
                         "pipeline");
        // A traversable graph depth of 3 here, compared with 1 in the single-trace pipelines.
        check_optix_call(optixPipelineSetStackSize(pipeline_, 0, 0, 4096, 3), "stack");
    } catch (...) {
        // Any module, group or pipeline already created is destroyed before the exception
        // propagates, and initialized_ stays false.
        destroy_main_pipeline();
        throw;
    }
    initialized_ = true;
}

// Destroys the lidar record, the pipeline, all ten groups and all six modules, nulling each
// handle, so it can run on a partly built or empty simulator. Clearing initialized_ makes the next
// init rebuild everything.
void Simulator::destroy_main_pipeline() {
    if (pipeline_ != nullptr) {
        optixPipelineDestroy(pipeline_);
        pipeline_ = nullptr;
    }
    free_device(raygen_lidar_record_);
    for (OptixProgramGroup* group : {&pg_raygen_lidar_, &pg_raygen_backward_, &pg_raygen_backward_turbid_, &pg_raygen_forward_,
                                     &pg_raygen_forward_turbid_, &pg_raygen_flux_, &pg_miss_radiance_,
                                     &pg_miss_shadow_, &pg_hit_radiance_, &pg_hit_shadow_}) {
        if (*group != nullptr) {
            optixProgramGroupDestroy(*group);
            *group = nullptr;
        }
    }
    for (OptixModule* module : {&module_raygen_lidar_, &module_raygen_backward_, &module_closesthit_, &module_miss_,
                                &module_raygen_forward_, &module_raygen_flux_}) {
        if (*module != nullptr) {
            optixModuleDestroy(*module);
            *module = nullptr;
        }
    }
    initialized_ = false;
}

void Simulator::build_sbt(SceneManager& scene) {
    // Earlier records are freed first, so rebuilding for a new scene does not leak them.
    free_device(raygen_backward_record_);
    free_device(raygen_backward_turbid_record_);
    free_device(miss_records_);
    free_device(hit_records_);
    sbt_backward_ = OptixShaderBindingTable{};
    sbt_backward_turbid_ = OptixShaderBindingTable{};

    raygen_backward_record_ = device_copy_of(std::vector{packed_record<RaygenRecord>(pg_raygen_backward_)},
                                                 "sbt rg");
    raygen_backward_turbid_record_ =
        device_copy_of(std::vector{packed_record<RaygenRecord>(pg_raygen_backward_turbid_)}, "sbt rg turbid");
    miss_records_ = device_copy_of(std::vector{packed_record<MissRecord>(pg_miss_radiance_),
                                                   packed_record<MissRecord>(pg_miss_shadow_)},
                                       "sbt miss");
    // Each mesh gets two hit records: radiance at 2m and shadow at 2m + 1. This matches the order
    // of the two miss records, radiance first.
    const std::vector<HitGroupData> meshes = scene.get_hitgroup_data();
    std::vector<HitGroupRecord> hits(2 * meshes.size());
    if (!hits.empty()) {
        // Zeroing clears any padding in the records before they are filled and uploaded.
        std::memset(hits.data(), 0, hits.size() * sizeof(HitGroupRecord));
    }
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        hits[2 * m] = packed_record<HitGroupRecord>(pg_hit_radiance_);
        hits[2 * m + 1] = packed_record<HitGroupRecord>(pg_hit_shadow_);
        hits[2 * m].data = meshes[m];
        hits[2 * m + 1].data = meshes[m];
    }
    // With no meshes nothing is uploaded, so the hit base pointer stays null and the record count
    // is 0.
    if (!hits.empty()) {
        hit_records_ = device_copy_of(hits, "sbt hg");
    }

    // Both tables share the miss and hit records and differ only in their raygen record.
    OptixShaderBindingTable table{};
    table.missRecordBase = reinterpret_cast<CUdeviceptr>(miss_records_);
    table.missRecordStrideInBytes = sizeof(MissRecord);
    table.missRecordCount = 2;
    table.hitgroupRecordBase = reinterpret_cast<CUdeviceptr>(hit_records_);
    table.hitgroupRecordStrideInBytes = sizeof(HitGroupRecord);
    table.hitgroupRecordCount = static_cast<unsigned int>(hits.size());
    sbt_backward_ = table;
    sbt_backward_.raygenRecord = reinterpret_cast<CUdeviceptr>(raygen_backward_record_);
    sbt_backward_turbid_ = table;
    sbt_backward_turbid_.raygenRecord = reinterpret_cast<CUdeviceptr>(raygen_backward_turbid_record_);
}

void Simulator::allocate_buffers(std::int32_t paths, std::int32_t bands) {
    // Existing buffers are kept when paths and bands match the last successful allocation. Each
    // path needs 64 bytes of hit data and 16 bytes of RNG state, plus bands floats in each of tp_
    // and rad_. For 1000 paths and 8 bands that is 64000, 16000 and 32000 bytes.
    if (paths == path_count_ && bands == path_bands_ && hits_ != nullptr) {
        return;
    }
    free_device(hits_);
    free_device(rngs_);
    free_device(tp_);
    free_device(rad_);
    // The counts are zeroed before allocating, so a failed allocation cannot later match the
    // early-return check.
    path_count_ = 0;
    path_bands_ = 0;
    const auto n = static_cast<std::size_t>(paths);
    // A negative band count is treated as zero.
    const auto per_band = n * static_cast<std::size_t>(bands < 0 ? 0 : bands);
    check_cuda_call(cudaMalloc(&hits_, n * 64), "hits");
    check_cuda_call(cudaMalloc(&rngs_, n * 16), "rngs");
    void* tp = nullptr;
    check_cuda_call(cudaMalloc(&tp, per_band * sizeof(float)), "tp");
    tp_ = static_cast<float*>(tp);
    void* rad = nullptr;
    check_cuda_call(cudaMalloc(&rad, per_band * sizeof(float)), "rad");
    rad_ = static_cast<float*>(rad);
    // The launch-parameter block does not depend on the sizes, so it is allocated once and kept
    // across resizes.
    if (params_device_ == nullptr) {
        void* params = nullptr;
        check_cuda_call(cudaMalloc(&params, sizeof(LaunchParams)), "params");
        params_device_ = static_cast<LaunchParams*>(params);
    }
    path_count_ = paths;
    path_bands_ = bands;
}

// Allocates one double per pixel and band: 512 x 512 pixels with 4 bands need 8388608 bytes. The
// counts are zeroed first for the same reason as in allocate_buffers.
void Simulator::allocate_film(std::int32_t pixels, std::int32_t bands) {
    if (pixels == film_pixels_ && bands == film_bands_ && film_ != nullptr) {
        return;
    }
    free_device(film_);
    film_pixels_ = 0;
    film_bands_ = 0;
    void* film = nullptr;
    check_cuda_call(
        cudaMalloc(&film, static_cast<std::size_t>(pixels) * static_cast<std::size_t>(bands) * sizeof(double)), "film");
    film_ = static_cast<double*>(film);
    film_pixels_ = pixels;
    film_bands_ = bands;
}

// This also frees the launch-parameter block, which allocate_buffers keeps.
void Simulator::free_buffers() {
    free_device(film_);
    free_device(hits_);
    free_device(rngs_);
    free_device(tp_);
    free_device(rad_);
    free_device(params_device_);
    path_count_ = 0;
    path_bands_ = 0;
    film_pixels_ = 0;
    film_bands_ = 0;
}

// Releases the other buffer families and the raygen, miss and hit records before destroying the
// pipeline, its groups and its modules.
void Simulator::cleanup() {
    destroy_eb();
    free_microwave();
    free_buffers();
    free_forward_buffers();
    free_lidar_buffers();
    free_device(raygen_backward_record_);
    free_device(raygen_backward_turbid_record_);
    free_device(miss_records_);
    free_device(hit_records_);
    destroy_main_pipeline();
}

// Lidar: the ray program joins the main pipeline, which it replaces.
void Simulator::ensure_lidar_pipeline() {
    // A loaded lidar module means the pipeline already includes the lidar program.
    if (module_raygen_lidar_ != nullptr) {
        return;
    }
    // A failure leaves no pipeline: the next call builds all of it again.
    try {
        const OptixDeviceContext ctx = context_.optix_context();
        module_raygen_lidar_ = create_module(read_ptx("raygen_lidar"), "raygen_lidar");
        // The other program groups must come from init; all of them are linked again below
        // together with the lidar group.
        pg_raygen_lidar_ =
            create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_lidar_, "__raygen__lidar", "pg_lidar");
        // The old pipeline is destroyed first because the link writes a new one into pipeline_.
        if (pipeline_ != nullptr) {
            optixPipelineDestroy(pipeline_);
            pipeline_ = nullptr;
        }
        const OptixProgramGroup groups[] = {pg_raygen_backward_, pg_raygen_backward_turbid_, pg_raygen_forward_,
                                            pg_raygen_forward_turbid_, pg_raygen_flux_, pg_raygen_lidar_,
                                            pg_miss_radiance_, pg_miss_shadow_, pg_hit_radiance_, pg_hit_shadow_};
        OptixPipelineLinkOptions link{};
        link.maxTraceDepth = 2;
        char log[log_capacity];
        std::size_t log_size = sizeof log;
        check_optix_call(optixPipelineCreate(ctx, &pipeline_compile_options_, &link, groups,
                                             static_cast<unsigned int>(std::size(groups)), log, &log_size, &pipeline_),
                         "pipeline+lidar");
        check_optix_call(optixPipelineSetStackSize(pipeline_, 0, 0, 4096, 3), "stack");
        // The lidar raygen record is uploaded after linking, and destroy_main_pipeline frees it
        // along with the rest.
        raygen_lidar_record_ =
            device_copy_of(std::vector{packed_record<RaygenRecord>(pg_raygen_lidar_)}, "sbt_lidar", "sbt_lidar_up");
    } catch (...) {
        destroy_main_pipeline();
        throw;
    }
}

}  // namespace vora
