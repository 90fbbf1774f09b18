// Microwave launches: passive brightness temperature and active monostatic
// backscatter, one procedure over two pipelines sharing every buffer.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/interrupt.h"
#include "microwave/soil_parameters.h"
#include "optix/device_upload.h"
#include "optix/gpu_call_checks.h"
#include "optix/microwave_records.h"
#include "optix/simulator.h"
#include "physics/rng.h"
#include "process/request_checks.h"

namespace vora {

// Error labels for each device step of a microwave run; run_microwave picks the passive or the
// active set, so both pipelines go through the same steps and a failure names the pipeline it came
// from.
struct MwLabels {
    const char* film;
    const char* hits;
    const char* rngs;
    const char* rngs_up;
    const char* film_zero;
    const char* mueller;
    const char* cdf_cts;
    const char* cdf_dphi;
    const char* mueller_up;
    const char* cdf_cts_up;
    const char* cdf_dphi_up;
    const char* specular;
    const char* specular_up;
    const char* mats;
    const char* mats_up;
    const char* map;
    const char* map_up;
    const char* params;
    const char* params_up;
    const char* launch;
    const char* sync;
    const char* download;
};

namespace {

// The strings are matched to MwLabels fields by position, so their order must follow the field
// order of the struct exactly.
constexpr MwLabels passive_labels{
    "mw film",     "mw hits",    "mw rngs",   "mw rngs up",   "mw film zero", "mw mueller lut",
    "mw cdf cts",  "mw cdf dphi", "mw lut up", "mw cct up",    "mw cph up",    "mw specular lut",
    "mw specular up", "mw mats", "mw mats up", "mw map",       "mw map up",    "mw params",
    "mw params up", "launch mw", "sync mw",   "download mw"};

constexpr MwLabels active_labels{
    "mw active film",         "mw active hits",        "mw active rngs",       "mw active rngs up",
    "mw active film zero",    "mw active lut M",       "mw active lut Cct",    "mw active lut Cph",
    "mw active lut M up",     "mw active lut Cct up",  "mw active lut Cph up", "mw active specular lut",
    "mw active specular up",  "mw active mats",        "mw active mats up",    "mw active map",
    "mw active map up",       "mw active params",      "mw active params up",  "launch mw active",
    "sync mw active",         "download mw active"};

// Device bytes reserved per pixel in mw_rngs_ when the random-state buffer is allocated.
constexpr std::size_t rng_bytes_per_pixel = 16;
// Samples of the whole image per launch (at least one per pixel): a run asks
// between launches whether to stop.
constexpr std::int64_t samples_per_launch = 262144;
// Metres per second; the launch block derives wavelength as this over frequency, e.g. 1.4e9 Hz
// gives about 0.214 m.
constexpr float speed_of_light = 299800000.0f;
// Capacity of the stack buffer that receives the OptiX link log.
constexpr std::size_t log_size_limit = 4096;

// Allocates device memory and hands the CUDA result with the label to check_cuda_call; the pointer
// stays null unless cudaMalloc sets it.
void* device_alloc(std::size_t bytes, const char* label) {
    void* pointer = nullptr;
    check_cuda_call(cudaMalloc(&pointer, bytes), label);
    return pointer;
}

// A soil row with its defaults, or a vegetation or trunk row without its tables.
mw::MwMaterialData material_data(const microwave::MwMaterialRecord& r) {
    mw::MwMaterialData m;
    // Zeroing every byte first means any pointer, count or parameter a kind does not set below
    // stays zero on the device.
    std::memset(&m, 0, sizeof m);
    m.kind = r.kind;
    // Kinds outside 1 to 3 come back with only kind set.
    if (r.kind < 1 || r.kind > 3) {
        return m;
    }
    for (int i = 0; i < 6; ++i) {
        m.params[i] = r.params[i];
    }
    m.param6 = r.params[6];
    // Kind 1 reads params 7 to 11; a non-positive entry 10 or 11 falls back to 0.008 or 0.04, e.g.
    // params[10] = 0 gives rms_height 0.008. slot40 and slot48 hold soil fields here, while for
    // kinds 2 and 3 upload_mw_materials writes table pointers into the same slots.
    if (r.kind == 1) {
        m.param7 = r.params[7];
        m.slot40.soil.param8 = r.params[8];
        m.slot40.soil.model_code = microwave::soil_model_code(r.params[9]);
        m.slot48.soil.rms_height = r.params[10] > 0.0f ? r.params[10] : 0.008f;
        m.slot48.soil.param11 = r.params[11] > 0.0f ? r.params[11] : 0.04f;
    } else if (r.kind == 2) {
        m.param7 = r.params[7];
    }
    return m;
}

// Link and stack settings shared by both microwave pipelines: trace depth 2, no direct-callable
// stack, a 4096-byte continuation stack and a traversable graph depth of 1.
constexpr unsigned int mw_max_trace_depth = 2;
constexpr unsigned int mw_continuation_stack = 4096;
constexpr unsigned int mw_graph_depth = 1;

// A pipeline of one ray-generation group and the microwave miss and hit
// groups; a pipeline whose stack sizes are refused is not kept.
OptixPipeline link_mw_pipeline(OptixDeviceContext ctx, const OptixPipelineCompileOptions& options,
                               const std::array<OptixProgramGroup, 3>& groups, const char* label,
                               const char* stack_label) {
    OptixPipelineLinkOptions link{};
    link.maxTraceDepth = mw_max_trace_depth;
    // log_size starts at the buffer capacity and OptiX writes back the length it used.
    char log[log_size_limit];
    std::size_t log_size = sizeof log;
    OptixPipeline pipeline = nullptr;
    check_optix_call(optixPipelineCreate(ctx, &options, &link, groups.data(), 3, log, &log_size, &pipeline), label);
    // The stack size is set after linking; on refusal the pipeline is destroyed before the result
    // is reported, so no half-configured pipeline is stored.
    const OptixResult stack = optixPipelineSetStackSize(pipeline, 0, 0, mw_continuation_stack, mw_graph_depth);
    if (stack != OPTIX_SUCCESS) {
        optixPipelineDestroy(pipeline);
        check_optix_call(stack, stack_label);
    }
    return pipeline;
}

// Frees each device table and empties the vector; callers then refill it with one null per
// material.
void free_all(std::vector<float*>& tables) {
    for (float*& table : tables) {
        free_device(table);
    }
    tables.clear();
}

}  // namespace

// Each module and group is made only while its member is null, so a retry after a failure reuses
// what already exists. The miss and hit groups made here are reused by the active pipeline, so
// this must run before init_mw_active_pipeline, as run_microwave does.
void Simulator::init_mw_pipeline() {
    if (pipeline_mw_ != nullptr) {
        return;
    }
    const OptixDeviceContext ctx = context_.optix_context();
    {
        if (module_raygen_passive_ == nullptr) {
            module_raygen_passive_ = create_module(read_ptx("raygen_passive"), "raygen_passive");
        }
        if (module_miss_mw_ == nullptr) {
            module_miss_mw_ = create_module(read_ptx("miss_mw"), "miss_mw");
        }
        if (module_closesthit_mw_ == nullptr) {
            module_closesthit_mw_ = create_module(read_ptx("closesthit_mw"), "closesthit_mw");
        }
        if (pg_raygen_mw_ == nullptr) {
            pg_raygen_mw_ = detail::create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_passive_,
                                                 "__raygen__passive_mw", "pg_raygen_mw");
        }
        if (pg_miss_mw_ == nullptr) {
            pg_miss_mw_ = detail::create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_MISS, module_miss_mw_, "__miss__mw_radiance",
                                               "pg_miss_mw");
        }
        if (pg_hit_mw_ == nullptr) {
            pg_hit_mw_ = detail::create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_closesthit_mw_,
                                              "__closesthit__mw_radiance", "pg_hit_mw");
        }
        pipeline_mw_ = link_mw_pipeline(ctx, pipeline_compile_options_, {pg_raygen_mw_, pg_miss_mw_, pg_hit_mw_},
                                        "pipeline_mw", "stack_mw");
    }
}

// Needs pg_miss_mw_ and pg_hit_mw_ from init_mw_pipeline; only the active ray-generation module
// and group are its own.
void Simulator::init_mw_active_pipeline() {
    if (pipeline_mw_active_ != nullptr) {
        return;
    }
    const OptixDeviceContext ctx = context_.optix_context();
    if (module_raygen_active_ == nullptr) {
        module_raygen_active_ = create_module(read_ptx("raygen_active"), "raygen_active");
    }
    if (pg_raygen_mw_active_ == nullptr) {
        pg_raygen_mw_active_ = detail::create_group(ctx, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_active_,
                                                    "__raygen__active_mw", "pg_raygen_mw_active");
    }
    pipeline_mw_active_ = link_mw_pipeline(ctx, pipeline_compile_options_,
                                           {pg_raygen_mw_active_, pg_miss_mw_, pg_hit_mw_}, "pipeline_mw_active",
                                           "stack_mw_active");
}

// Rebuilt on every run because the hit records carry the scene's per-mesh data; the old records
// are freed first.
void Simulator::build_sbt_mw(SceneManager& scene) {
    free_device(mw_raygen_record_);
    free_device(mw_miss_records_);
    free_device(mw_hit_records_);
    sbt_mw_ = OptixShaderBindingTable{};
    mw_raygen_record_ = device_copy_of(std::vector{detail::packed_record<RaygenRecord>(pg_raygen_mw_)}, "sbt rg mw",
                                       "sbt rg mw up");
    MwMissRecord miss = detail::packed_record<MwMissRecord>(pg_miss_mw_);
    // Every background entry of the miss record is the cosmic background temperature.
    for (float& value : miss.data.background) {
        value = mw::cosmic_background_temperature;
    }
    mw_miss_records_ = device_copy_of(std::vector{miss}, "sbt miss mw", "sbt miss mw up");
    // A scene without meshes still gets one zero-data pair.
    const std::vector<HitGroupData> meshes = scene.get_hitgroup_data();
    // Two consecutive records per mesh, both holding that mesh's data: 3 meshes give 6 records and
    // records 4 and 5 hold meshes[2]; no meshes give 2 records with no mesh data copied in.
    std::vector<HitGroupRecord> hits(2 * std::max<std::size_t>(meshes.size(), 1));
    for (std::size_t r = 0; r < hits.size(); ++r) {
        hits[r] = detail::packed_record<HitGroupRecord>(pg_hit_mw_);
        if (r / 2 < meshes.size()) {
            hits[r].data = meshes[r / 2];
        }
    }
    mw_hit_records_ = device_copy_of(hits, "sbt hg mw", "sbt hg mw up");
    sbt_mw_.raygenRecord = reinterpret_cast<CUdeviceptr>(mw_raygen_record_);
    sbt_mw_.missRecordBase = reinterpret_cast<CUdeviceptr>(mw_miss_records_);
    sbt_mw_.missRecordStrideInBytes = sizeof(MwMissRecord);
    sbt_mw_.missRecordCount = 1;
    sbt_mw_.hitgroupRecordBase = reinterpret_cast<CUdeviceptr>(mw_hit_records_);
    sbt_mw_.hitgroupRecordStrideInBytes = sizeof(HitGroupRecord);
    sbt_mw_.hitgroupRecordCount = static_cast<unsigned int>(hits.size());
}

// Copies sbt_mw_, so it holds the same miss and hit pointers; it must follow build_sbt_mw whenever
// that rebuilds and frees those records, which run_microwave does in that order.
void Simulator::build_sbt_mw_active(SceneManager&) {
    // The active table shares the passive miss and hit records.
    free_device(mw_active_raygen_record_);
    mw_active_raygen_record_ =
        device_copy_of(std::vector{detail::packed_record<RaygenRecord>(pg_raygen_mw_active_)}, "sbt rg mw active",
                       "sbt rg mw active up");
    sbt_mw_active_ = sbt_mw_;
    sbt_mw_active_.raygenRecord = reinterpret_cast<CUdeviceptr>(mw_active_raygen_record_);
}

std::vector<float> Simulator::simulate_microwave(SceneManager& scene, const MicrowaveParams& params) {
    return run_microwave(scene, params, false);
}

std::vector<float> Simulator::simulate_active_microwave(SceneManager& scene, const MicrowaveParams& params) {
    return run_microwave(scene, params, true);
}

// Every call frees and remakes the per-material tables, indexed like params.materials, with null
// where a material has none.
void Simulator::upload_mw_materials(const MicrowaveParams& params, const MwLabels& labels) {
    const std::size_t count = params.materials.size();
    std::vector<mw::MwMaterialData> records(count);
    free_all(mw_mueller_luts_);
    free_all(mw_cdf_cts_);
    free_all(mw_cdf_dphi_);
    free_all(mw_specular_luts_);
    mw_mueller_luts_.assign(count, nullptr);
    mw_cdf_cts_.assign(count, nullptr);
    mw_cdf_dphi_.assign(count, nullptr);
    mw_specular_luts_.assign(count, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        const MwMaterialRecord& r = params.materials[i];
        mw::MwMaterialData& m = records[i];
        m = material_data(r);
        // Only kinds 2 and 3 with a non-empty Mueller table get device tables; all others keep the
        // null pointers and zero counts from material_data.
        if ((r.kind != 2 && r.kind != 3) || r.mueller_lut.empty()) {
            continue;
        }
        mw_mueller_luts_[i] = device_copy_of(r.mueller_lut, labels.mueller);
        mw_cdf_cts_[i] = device_copy_of(r.cdf_cts, labels.cdf_cts);
        mw_cdf_dphi_[i] = device_copy_of(r.cdf_dphi, labels.cdf_dphi);
        m.slot40.mueller_lut = mw_mueller_luts_[i];
        m.slot48.cdf_cts = mw_cdf_cts_[i];
        m.cdf_dphi = mw_cdf_dphi_[i];
        m.n_cti = r.n_cti;
        m.n_cts = r.n_cts;
        m.n_dphi = r.n_dphi;
        // A specular table is added only for kind 3 with a non-empty table and a positive n_cos.
        if (r.kind == 3 && !r.specular_mueller.empty() && r.n_cos > 0) {
            mw_specular_luts_[i] = device_copy_of(r.specular_mueller, labels.specular);
            m.specular_mueller = mw_specular_luts_[i];
            m.n_cos = r.n_cos;
        }
    }
    // The record buffer is reallocated only when the count changes or none exists; the count is
    // zeroed before allocating so a failed allocation does not leave the old count beside a freed
    // pointer.
    if (static_cast<std::int32_t>(count) != mw_material_count_ || mw_materials_ == nullptr) {
        free_device(mw_materials_);
        mw_material_count_ = 0;
        mw_materials_ = device_alloc(count * sizeof(mw::MwMaterialData), labels.mats);
        mw_material_count_ = static_cast<std::int32_t>(count);
    }
    // The records are copied every call, including into a reused buffer.
    check_cuda_call(cudaMemcpy(mw_materials_, records.data(), count * sizeof(mw::MwMaterialData),
                               cudaMemcpyHostToDevice),
                    labels.mats_up);
}

std::vector<float> Simulator::run_microwave(SceneManager& scene, const MicrowaveParams& params, bool active) {
    const MwLabels& labels = active ? active_labels : passive_labels;
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Scene not built. Call scene.build() first.");
    }
    // The launch indexes pixels and film values in 32 bits.
    const SensorData& sensor = scene.sensor();
    // Sizes are checked in 64 bits before the 32-bit product below is formed; the film check
    // counts a channel count below 1 as 1.
    if (sensor.width <= 0 || sensor.height <= 0) {
        throw std::invalid_argument("sensor width and height must be positive");
    }
    const std::uint64_t pixels_in_image =
        static_cast<std::uint64_t>(sensor.width) * static_cast<std::uint64_t>(sensor.height);
    check_native_index(pixels_in_image, "microwave image");
    check_native_index(pixels_in_image * static_cast<std::uint64_t>(std::max(params.n_channels, 1)),
                       "microwave image");
    init();
    init_mw_pipeline();
    build_sbt_mw(scene);
    if (active) {
        init_mw_active_pipeline();
        build_sbt_mw_active(scene);
    }
    const SceneData scene_data = scene.get_scene_data();
    const std::int32_t width = scene_data.sensor.width;
    const std::int32_t height = scene_data.sensor.height;
    // Safe to form in 32 bits only because check_native_index has accepted the 64-bit product.
    const std::int32_t pixels = width * height;
    const std::int32_t channels = params.n_channels;

    // Film, scratch and random states are reallocated only when pixel or channel counts change or
    // no film exists; otherwise the random states carry over from the previous run.
    if (pixels != mw_pixels_ || channels != mw_channels_ || mw_film_ == nullptr) {
        free_device(mw_film_);
        free_device(mw_hits_);
        free_device(mw_rngs_);
        // Recorded only once every buffer exists and the states are seeded.
        mw_pixels_ = 0;
        mw_channels_ = 0;
        const auto n = static_cast<std::size_t>(pixels);
        mw_film_ = static_cast<float*>(device_alloc(n * static_cast<std::size_t>(channels) * sizeof(float), labels.film));
        mw_hits_ = device_alloc(n * mw::path_scratch_bytes, labels.hits);
        mw_rngs_ = device_alloc(n * rng_bytes_per_pixel, labels.rngs);
        std::vector<RNG> states(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Each pixel's stream is seeded from its index: pixel 0 gets (31, 7), pixel 1 gets
            // (48, 20). A reallocation therefore restarts every stream from these seeds.
            states[i].seed(31 + 17 * static_cast<std::uint64_t>(i), 7 + 13 * static_cast<std::uint64_t>(i));
        }
        check_cuda_call(cudaMemcpy(mw_rngs_, states.data(), n * sizeof(RNG), cudaMemcpyHostToDevice), labels.rngs_up);
        mw_pixels_ = pixels;
        mw_channels_ = channels;
    }
    // The film is zeroed on every run, so the image holds only this run's samples even when the
    // random states continue.
    check_cuda_call(
        cudaMemset(mw_film_, 0, static_cast<std::size_t>(pixels) * static_cast<std::size_t>(channels) * sizeof(float)),
        labels.film_zero);

    // With no materials the device records from an earlier run stay allocated, while
    // material_count in the block below is zero.
    if (!params.materials.empty()) {
        upload_mw_materials(params, labels);
    }
    // A run without a map uses none: a map left from an earlier run (perhaps
    // for another scene) would bind materials this call never named.
    free_device(mw_material_map_);
    if (!params.material_map.empty()) {
        replace_device_copy(mw_material_map_, params.material_map, labels.map, labels.map_up);
    }

    // One parameter buffer is made once and overwritten before each launch.
    if (mw_params_device_ == nullptr) {
        mw_params_device_ = device_alloc(sizeof(mw::MwLaunchParams), labels.params);
    }
    mw::MwLaunchParams block;
    // Zeroing the block leaves every field not set below at zero, including sample_end until the
    // loop sets it.
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    block.film = mw_film_;
    block.width = width;
    block.height = height;
    block.n_channels = channels;
    block.traversable = scene_data.ias_handle;
    block.materials = static_cast<const mw::MwMaterialData*>(mw_materials_);
    block.material_count = static_cast<std::int32_t>(params.materials.size());
    block.material_map = mw_material_map_;
    block.frequency = params.frequency;
    block.wavelength = speed_of_light / params.frequency;
    block.air_temperature = params.air_temperature;
    // A passive run without the atmosphere sees none, whatever its depth.
    block.atm_tau = params.include_atmosphere ? params.atm_tau : 0.0f;
    block.sensor = scene_data.sensor;
    block.max_depth = params.max_depth;
    block.spp = params.spp;
    block.given_transforms = scene_data.given_transforms;
    block.hits = mw_hits_;
    block.rngs = mw_rngs_;
    block.pixel_count = pixels;
    block.tile_size_x = scene_data.tile_x;
    block.tile_size_y = scene_data.tile_y;
    block.scene_top = scene_data.bounds_max[2];
    block.scene_bottom = scene_data.bounds_min[2];
    block.repetitions = scene_data.repetitions;
    block.tile_copies = scene_data.tile_copy_handle;

    // Launches of a fixed number of samples per pixel, whatever the machine's
    // speed. A stopped run leaves the random states as it found them, so that
    // the next run continues from where the last whole one ended.
    const std::int64_t piece = std::max<std::int64_t>(1, samples_per_launch / pixels);
    // A host copy of the states from before the first launch, kept to restore them if the run is
    // stopped.
    std::vector<RNG> states(static_cast<std::size_t>(pixels));
    check_cuda_call(cudaMemcpy(states.data(), mw_rngs_, states.size() * sizeof(RNG), cudaMemcpyDeviceToHost),
                    labels.rngs);
    try {
        block.first_sample = 0;
        // A do-while makes at least one launch; with spp 0 that launch has sample_end 0.
        do {
            const std::int64_t end = std::min<std::int64_t>(params.spp, block.first_sample + piece);
            block.sample_end = static_cast<std::int32_t>(end);
            check_cuda_call(cudaMemcpy(mw_params_device_, &block, sizeof block, cudaMemcpyHostToDevice),
                            labels.params_up);
            check_optix_call(optixLaunch(active ? pipeline_mw_active_ : pipeline_mw_, context_.stream(),
                                         reinterpret_cast<CUdeviceptr>(mw_params_device_), sizeof(mw::MwLaunchParams),
                                         active ? &sbt_mw_active_ : &sbt_mw_, static_cast<unsigned int>(width),
                                         static_cast<unsigned int>(height), 1),
                             labels.launch);
            // Waiting here keeps the next cudaMemcpy from overwriting the parameter buffer while a
            // launch may still read it, and lets check_interrupt run between whole launches.
            check_cuda_call(cudaDeviceSynchronize(), labels.sync);
            block.first_sample = block.sample_end;
            check_interrupt();
        } while (block.first_sample < params.spp);
    } catch (const InterruptedCall&) {
        check_cuda_call(cudaMemcpy(mw_rngs_, states.data(), states.size() * sizeof(RNG), cudaMemcpyHostToDevice),
                        labels.rngs_up);
        throw;
    }

    // The image is read back with the same pixel-by-channel size the film was allocated with.
    std::vector<float> image(static_cast<std::size_t>(pixels) * static_cast<std::size_t>(channels));
    check_cuda_call(cudaMemcpy(image.data(), mw_film_, image.size() * sizeof(float), cudaMemcpyDeviceToHost),
                    labels.download);
    return image;
}

// Releases every microwave buffer, table, pipeline and module, and zeroes the cached sizes so the
// next run reallocates.
void Simulator::free_microwave() {
    free_device(mw_film_);
    free_device(mw_hits_);
    free_device(mw_rngs_);
    free_device(mw_materials_);
    free_device(mw_material_map_);
    free_device(mw_params_device_);
    free_device(mw_raygen_record_);
    free_device(mw_active_raygen_record_);
    free_device(mw_miss_records_);
    free_device(mw_hit_records_);
    free_all(mw_mueller_luts_);
    free_all(mw_cdf_cts_);
    free_all(mw_cdf_dphi_);
    free_all(mw_specular_luts_);
    mw_pixels_ = 0;
    mw_channels_ = 0;
    mw_material_count_ = 0;
    // The passive pipeline is destroyed without its groups because the active one shares them; the
    // second call destroys all four groups once, and the modules go only after the groups.
    detail::destroy_pipeline(pipeline_mw_, {});
    detail::destroy_pipeline(pipeline_mw_active_, {&pg_raygen_mw_, &pg_raygen_mw_active_, &pg_miss_mw_, &pg_hit_mw_});
    for (OptixModule* module :
         {&module_raygen_passive_, &module_raygen_active_, &module_miss_mw_, &module_closesthit_mw_}) {
        if (*module != nullptr) {
            optixModuleDestroy(*module);
            *module = nullptr;
        }
    }
}

}  // namespace vora
