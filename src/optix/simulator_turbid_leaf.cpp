// Turbid leaf reverse transport launch: one launch index per (sample, band,
// ray), from host samples or from a committed domain's resident samples.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "cuda/turbid_state.h"
#include "optix/device_upload.h"
#include "optix/energy_balance_region.h"
#include "optix/gpu_call_checks.h"
#include "optix/simulator.h"
#include "optix/turbid_leaf_region.h"
#include "physics/turbid_leaf_walk.h"

#if !VORA_REAL_GPU_PLATFORM
#include <mutex>

#include "platform/gpu_host/host_programs.h"

extern "C" {
// The host-program entry point that register_tvl_program registers by name on non-GPU builds.
void __raygen__turbid_leaf_rrt();
}
#endif

namespace vora {

using detail::create_group;
using detail::packed_record;

namespace {

// Directional sky values per band; the table must hold bands times this, e.g. 3 bands need 1536
// values.
constexpr std::int64_t sky_table_values = 16 * 32;

// Registration happens once per process through call_once; on real GPU builds this does nothing.
void register_tvl_program() {
#if !VORA_REAL_GPU_PLATFORM
    static std::once_flag once;
    std::call_once(once,
                   [] { gpu_host::register_host_program("__raygen__turbid_leaf_rrt", &__raygen__turbid_leaf_rrt); });
#endif
}

// Zeroing capacity with the free makes the next grow allocate again.
template <typename Buffer>
void release(Buffer& buffer) {
    free_device(buffer.data);
    buffer.capacity = 0;
}

// Grows `buffer` to hold `count` elements; a smaller request keeps it.
template <typename Buffer>
void grow(Buffer& buffer, std::int64_t count, const char* label) {
    if (buffer.data != nullptr && buffer.capacity >= count) {
        return;
    }
    release(buffer);
    using T = std::remove_pointer_t<decltype(buffer.data)>;
    void* allocated = nullptr;
    // At least one element is allocated, so a count of 0 still yields a pointer, and its capacity
    // of 0 lets later zero-sized requests reuse it. Old contents are not kept when a buffer grows.
    check_cuda_call(cudaMalloc(&allocated, static_cast<std::size_t>(std::max<std::int64_t>(count, 1)) * sizeof(T)),
                    label);
    buffer.data = static_cast<T*>(allocated);
    buffer.capacity = count;
}

// count is in elements of T, the type of the device pointer, not in bytes.
template <typename T>
void upload(T* device, const void* host, std::int64_t count, const char* label) {
    check_cuda_call(cudaMemcpy(device, host, static_cast<std::size_t>(count) * sizeof(T), cudaMemcpyHostToDevice),
                    label);
}

// Zeroes count elements of T.
template <typename T>
void clear(T* device, std::int64_t count, const char* label) {
    check_cuda_call(cudaMemset(device, 0, static_cast<std::size_t>(count) * sizeof(T)), label);
}

// Uploads `values` (count floats) into `device`, or zeros it when absent.
void upload_or_zero(float* device, const float* values, std::int64_t count, const char* upload_label,
                    const char* zero_label) {
    if (values != nullptr) {
        upload(device, values, count, upload_label);
    } else {
        clear(device, count, zero_label);
    }
}

// The per-instance copy of step "instance values": freed unless the caller
// brings a device array, then made again from the host array when given.
void instance_copy(float*& copy, const float* host, std::uint64_t caller_device, std::int32_t instances,
                   const char* label) {
    // When the caller supplies a device array the local copy is left untouched, and
    // instance_values uses the caller's pointer.
    if (caller_device != 0) {
        return;
    }
    free_device(copy);
    // With no host array or no instances the copy stays null after the free.
    if (host == nullptr || instances < 1) {
        return;
    }
    void* allocated = nullptr;
    check_cuda_call(cudaMalloc(&allocated, static_cast<std::size_t>(instances) * sizeof(float)), label);
    copy = static_cast<float*>(allocated);
    upload(copy, host, instances, label);
}

// Instance ids with every id outside the scene's instances made -1, so the
// program may index the per-instance values by any id it meets.
std::vector<std::int32_t> known_instances(const std::int32_t* ids, std::int64_t count, std::int32_t instances) {
    std::vector<std::int32_t> known(ids, ids + count);
    for (std::int32_t& id : known) {
        // Only ids at or above the instance count are replaced; negative ids pass through. With 4
        // instances, {0, 5, -1, 3} becomes {0, -1, -1, 3}.
        if (id >= instances) id = -1;
    }
    return known;
}

// Ids are rewritten only when per-instance values are given and ids exist; otherwise the caller's
// pointer is returned. A returned pointer may point into storage, so storage must outlive its use,
// which is why the caller keeps both vectors for the whole call.
const std::int32_t* known_or_given(std::vector<std::int32_t>& storage, const std::int32_t* ids, std::int64_t count,
                                   std::int32_t instances, bool values_given) {
    if (!values_given || ids == nullptr) {
        return ids;
    }
    storage = known_instances(ids, count, instances);
    return storage.data();
}

// A caller's device array takes precedence over the local copy.
const float* instance_values(std::uint64_t caller_device, const float* copy) {
    return caller_device != 0 ? reinterpret_cast<const float*>(caller_device) : copy;
}

// Spectral reads of the surfaces a shortwave walk can meet: a material's
// values for the call's bands (three sets for transmitting leaves) must lie
// inside the scene's array, which the device cannot bound.
void check_spectral_reads(const SceneManager& scene, std::int32_t n_bands) {
    const std::int64_t available = scene.spectral_value_count();
    // A scene with no spectral values skips the check.
    if (available == 0) {
        return;
    }
    for (const MaterialData& material : scene.materials()) {
        // Diffuse materials read one set of bands, diffuse-transmitting ones three, other types
        // none; e.g. offset 10, 3 sets and 4 bands need 22 values available. Negative offsets are
        // not checked.
        const std::int64_t sets = material.type == MaterialType::Diffuse               ? 1
                                  : material.type == MaterialType::DiffuseTransmitting ? 3
                                                                                       : 0;
        if (material.param_offset >= 0 && sets > 0 && material.param_offset + sets * n_bands > available) {
            throw std::runtime_error(
                "run_turbid_leaf_rrt: material spectral parameters do not cover n_bands bands");
        }
    }
}

}  // namespace

// Built through the shared energy-balance raygen setup, with destroy_tvl as its teardown and
// register_tvl_program run first.
void Simulator::init_tvl_pipeline() {
    init_eb_raygen_variant(tvl_initialized_, &Simulator::destroy_tvl, register_tvl_program, pg_raygen_tvl_,
                           pipeline_tvl_, "__raygen__turbid_leaf_rrt", "pg_raygen_tvl", "pipeline_tvl",
                           "stack_tvl");
}

// Releases every turbid-leaf buffer and the pipeline with its own raygen group only; shared groups
// and the directional sky buffer stay. Clearing tvl_initialized_ makes the next init rebuild.
void Simulator::destroy_tvl() {
    free_device(raygen_tvl_record_);
    sbt_tvl_ = OptixShaderBindingTable{};
    release(tvl_positions_);
    release(tvl_normals_);
    for (auto* buffer : {&tvl_medium_ids_, &tvl_instance_ids_, &tvl_active_offsets_, &tvl_active_medium_ids_,
                         &tvl_active_instance_ids_}) {
        release(*buffer);
    }
    for (auto* buffer : {&tvl_sunlit_, &tvl_sun_, &tvl_sky_, &tvl_top_, &tvl_bottom_, &tvl_direct_top_,
                         &tvl_direct_bottom_, &tvl_reflectance_, &tvl_back_reflectance_, &tvl_transmittance_}) {
        release(*buffer);
    }
    free_device(tvl_instance_lw_);
    free_device(tvl_instance_emissivity_);
    detail::destroy_pipeline(pipeline_tvl_, {&pg_raygen_tvl_});
    tvl_initialized_ = false;
}

// The energy-balance table of this scene with the turbid-leaf raygen record.
void Simulator::build_sbt_tvl(SceneManager& scene) {
    build_sbt_eb(scene);
    // The table is the energy-balance table with its raygen record replaced, so it is rebuilt
    // right after build_sbt_eb on every run.
    sbt_tvl_ = detail::with_raygen_record(sbt_eb_, pg_raygen_tvl_, raygen_tvl_record_, "sbt rg tvl", "sbt rg tvl up");
}

// Returns pointers to buffers owned by the Simulator; they stay valid until a later run grows
// those buffers or destroy_tvl releases them.
Simulator::TurbidLeafRRTDeviceResult Simulator::run_turbid_leaf_rrt_device(SceneManager& scene,
                                                                          const TurbidLeafRRTParams& params) {
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Scene not built. Call scene.build() first.");
    }
    if (params.n_samples < 1 || params.n_bands < 1 || params.rays_per_sample < 1 || params.max_depth < 1) {
        throw std::runtime_error("run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive");
    }
    // A non-zero resident_samples selects resident mode, which needs the owner offsets, a positive
    // owner count and the owner id and offset arrays; host mode needs positions, normals and
    // medium ids.
    const bool resident = params.resident_samples != 0;
    const bool sources = resident ? params.resident_owner_offsets != 0 && params.owner_count >= 1 &&
                                        params.owner_medium_ids != nullptr && params.owner_instance_ids != nullptr &&
                                        params.owner_active_offsets != nullptr
                                  : params.positions != nullptr && params.normals != nullptr &&
                                        params.medium_ids != nullptr;
    if (!sources) {
        throw std::runtime_error("run_turbid_leaf_rrt: positions, normals, and medium_ids are required");
    }
    const SceneData scene_data = scene.get_scene_data();
    if (scene_data.optical_turbid_medium_count < 1) {
        throw std::runtime_error("run_turbid_leaf_rrt: scene has no optical turbid media");
    }
    if (!initialized_) {
        init();
    }
    init_tvl_pipeline();
    build_sbt_tvl(scene);
    const std::int64_t n = params.n_samples;
    const std::int64_t bands = params.n_bands;
    if (params.sky_directional_table != nullptr && params.sky_directional_count != bands * sky_table_values) {
        throw std::runtime_error("run_turbid_leaf_rrt: directional sky must have n_bands * 16 * 32 values");
    }
    const std::int64_t media = scene_data.optical_turbid_medium_count;
    // A negative active count is treated as zero.
    const std::int64_t active = std::max<std::int64_t>(params.active_count, 0);

    // Buffers only grow, so a smaller run reuses larger buffers; the active offsets take n + 1
    // entries.
    grow(tvl_positions_, n, "tvl positions alloc");
    grow(tvl_normals_, n, "tvl normals alloc");
    grow(tvl_medium_ids_, n, "tvl medium ids alloc");
    grow(tvl_instance_ids_, n, "tvl instance ids alloc");
    grow(tvl_active_offsets_, n + 1, "tvl active offsets alloc");
    grow(tvl_sunlit_, n, "tvl sunlit probability alloc");
    grow(tvl_active_medium_ids_, active, "tvl active medium ids alloc");
    grow(tvl_active_instance_ids_, active, "tvl active instance ids alloc");
    grow(tvl_sun_, bands, "tvl sun alloc");
    grow(tvl_sky_, bands, "tvl sky alloc");
    grow(tvl_top_, n * bands, "tvl top alloc");
    grow(tvl_bottom_, n * bands, "tvl bot alloc");
    grow(tvl_direct_top_, n * bands, "tvl direct top alloc");
    grow(tvl_direct_bottom_, n * bands, "tvl direct bot alloc");
    grow(tvl_reflectance_, media * bands, "tvl medium reflectance alloc");
    grow(tvl_back_reflectance_, media * bands, "tvl medium back reflectance alloc");
    grow(tvl_transmittance_, media * bands, "tvl medium transmittance alloc");

    const std::int32_t instances = scene.num_instances();
    // Instance ids are filtered to known instances only when some per-instance value arrives, from
    // host or device.
    const bool instance_values_given = params.instance_lw_radiance != nullptr || params.instance_emissivity != nullptr ||
                                       params.instance_lw_radiance_device != 0 ||
                                       params.instance_emissivity_device != 0;
    std::vector<std::int32_t> sample_instances;
    std::vector<std::int32_t> entry_instances;
    if (resident) {
        const std::int32_t* owner_instances = known_or_given(sample_instances, params.owner_instance_ids,
                                                             params.owner_count, instances, instance_values_given);
        const std::int32_t* owner_active_instances =
            known_or_given(entry_instances, params.owner_active_instance_ids, params.owner_active_count, instances,
                           instance_values_given);
        // The resident samples are unpacked on the device straight into the grown sample buffers.
        backend::unpack_turbid_radiation_samples_optix(
            params.resident_samples, params.resident_owner_offsets, static_cast<std::uint32_t>(n), params.owner_count,
            params.owner_medium_ids, owner_instances, params.owner_active_offsets, params.owner_active_medium_ids,
            owner_active_instances, params.owner_active_count,
            reinterpret_cast<std::uint64_t>(tvl_positions_.data), reinterpret_cast<std::uint64_t>(tvl_normals_.data),
            reinterpret_cast<std::uint64_t>(tvl_medium_ids_.data),
            reinterpret_cast<std::uint64_t>(tvl_instance_ids_.data),
            reinterpret_cast<std::uint64_t>(tvl_active_offsets_.data),
            reinterpret_cast<std::uint64_t>(tvl_active_medium_ids_.data),
            reinterpret_cast<std::uint64_t>(tvl_active_instance_ids_.data));
    } else {
        upload(tvl_positions_.data, params.positions, n, "tvl positions upload");
        upload(tvl_normals_.data, params.normals, n, "tvl normals upload");
        upload(tvl_medium_ids_.data, params.medium_ids, n, "tvl medium ids upload");
        if (params.active_medium_offsets != nullptr) {
            upload(tvl_active_offsets_.data, params.active_medium_offsets, n + 1, "tvl active offsets upload");
        } else {
            // Without offsets all n + 1 entries are zero.
            clear(tvl_active_offsets_.data, n + 1, "tvl active offsets upload");
        }
        if (active > 0) {
            upload(tvl_active_medium_ids_.data, params.active_medium_ids, active, "tvl active medium ids upload");
            upload(tvl_active_instance_ids_.data,
                   known_or_given(entry_instances, params.active_instance_ids, active, instances, instance_values_given),
                   active, "tvl active instance ids upload");
        }
        if (params.instance_ids != nullptr) {
            upload(tvl_instance_ids_.data,
                   known_or_given(sample_instances, params.instance_ids, n, instances, instance_values_given), n,
                   "tvl instance ids upload");
        } else {
            // Filling with 0xFF makes every 32-bit id -1, the same mark known_instances gives
            // unknown ids.
            check_cuda_call(cudaMemset(tvl_instance_ids_.data, 0xFF, static_cast<std::size_t>(n) * sizeof(std::int32_t)),
                            "tvl instance ids reset");
        }
    }
    upload_or_zero(tvl_sun_.data, params.sun_irradiance, bands, "tvl sun upload", "tvl sun zero");
    upload_or_zero(tvl_sky_.data, params.sky_diffuse_radiance, bands, "tvl sky upload", "tvl sky zero");
    const bool directional = params.sky_directional_table != nullptr;
    if (directional) {
        // The directional sky buffer is reused when its count matches; the count is zeroed before
        // reallocating so a failed allocation leaves no stale count.
        if (eb_directional_sky_.count != params.sky_directional_count) {
            free_device(eb_directional_sky_.data);
            eb_directional_sky_.count = 0;
            void* allocated = nullptr;
            check_cuda_call(cudaMalloc(&allocated, static_cast<std::size_t>(params.sky_directional_count) * sizeof(float)),
                            "tvl directional sky alloc");
            eb_directional_sky_.data = static_cast<float*>(allocated);
            eb_directional_sky_.count = params.sky_directional_count;
        }
        upload(eb_directional_sky_.data, params.sky_directional_table, params.sky_directional_count,
               "tvl directional sky upload");
    }
    if (params.medium_reflectance == nullptr || params.medium_back_reflectance == nullptr ||
        params.medium_transmittance == nullptr) {
        throw std::runtime_error(
            "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required");
    }
    // Each per-medium table holds media times bands values.
    upload(tvl_reflectance_.data, params.medium_reflectance, media * bands, "tvl medium reflectance upload");
    upload(tvl_back_reflectance_.data, params.medium_back_reflectance, media * bands,
           "tvl medium back reflectance upload");
    upload(tvl_transmittance_.data, params.medium_transmittance, media * bands, "tvl medium transmittance upload");
    // The outputs are zeroed on every run so nothing from an earlier run remains in them.
    clear(tvl_top_.data, n * bands, "tvl top zero");
    clear(tvl_bottom_.data, n * bands, "tvl bot zero");
    clear(tvl_direct_top_.data, n * bands, "tvl direct top zero");
    clear(tvl_direct_bottom_.data, n * bands, "tvl direct bot zero");
    clear(tvl_sunlit_.data, n, "tvl sunlit probability zero");
    instance_copy(tvl_instance_lw_, params.instance_lw_radiance, params.instance_lw_radiance_device, instances,
                  "tvl instance longwave radiance upload");
    instance_copy(tvl_instance_emissivity_, params.instance_emissivity, params.instance_emissivity_device, instances,
                  "tvl instance emissivity upload");
    // The spectral bounds check runs only for shortwave walks, not in thermal mode.
    if (!params.thermal_mode) {
        check_spectral_reads(scene, params.n_bands);
    }

    // The shared launch parameter buffer is allocated here only if no earlier launch made it.
    if (params_device_ == nullptr) {
        allocate_buffers(1, std::max(1, scene_data.band_count));
    }
    LaunchParams block;
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    block.scene = scene_data;
    block.band_count = params.n_bands;
    block.seed = embree::leaf_stream_key(params.seed);
    energy_balance_region(block).sun_dir = params.sun_dir;
    TurbidLeafRegion& tvl = turbid_leaf_region(block);
    tvl.positions = tvl_positions_.data;
    tvl.normals = tvl_normals_.data;
    tvl.medium_ids = tvl_medium_ids_.data;
    tvl.instance_ids = tvl_instance_ids_.data;
    tvl.active_offsets = tvl_active_offsets_.data;
    tvl.active_medium_ids = tvl_active_medium_ids_.data;
    tvl.active_instance_ids = tvl_active_instance_ids_.data;
    tvl.n_samples = params.n_samples;
    tvl.n_bands = params.n_bands;
    tvl.rays_per_sample = params.rays_per_sample;
    tvl.max_depth = params.max_depth;
    tvl.sun_irradiance = tvl_sun_.data;
    tvl.sky_diffuse_radiance = tvl_sky_.data;
    tvl.sky_directional = directional ? eb_directional_sky_.data : nullptr;
    tvl.medium_reflectance = tvl_reflectance_.data;
    tvl.medium_back_reflectance = tvl_back_reflectance_.data;
    tvl.medium_transmittance = tvl_transmittance_.data;
    tvl.top = tvl_top_.data;
    tvl.bottom = tvl_bottom_.data;
    tvl.direct_top = tvl_direct_top_.data;
    tvl.direct_bottom = tvl_direct_bottom_.data;
    tvl.sunlit_probability = tvl_sunlit_.data;
    tvl.thermal_mode = params.thermal_mode ? 1 : 0;
    tvl.instance_lw_radiance = instance_values(params.instance_lw_radiance_device, tvl_instance_lw_);
    tvl.instance_emissivity = instance_values(params.instance_emissivity_device, tvl_instance_emissivity_);
    check_cuda_call(cudaMemcpy(params_device_, &block, sizeof block, cudaMemcpyHostToDevice), "params tvl");
    // The launch grid is samples by bands by rays per sample, one index per combination.
    check_optix_call(optixLaunch(pipeline_tvl_, context_.stream(), reinterpret_cast<CUdeviceptr>(params_device_),
                                 sizeof(LaunchParams), &sbt_tvl_, static_cast<unsigned int>(n),
                                 static_cast<unsigned int>(bands), static_cast<unsigned int>(params.rays_per_sample)),
                     "launch tvl");
    // Waiting here means the returned device results are complete.
    check_cuda_call(cudaDeviceSynchronize(), "sync tvl");
    return TurbidLeafRRTDeviceResult{tvl_top_.data, tvl_bottom_.data, tvl_direct_top_.data, tvl_direct_bottom_.data,
                                     tvl_sunlit_.data, n, bands};
}

// Host form of the device run: the four per-band results are resized to samples times bands floats
// and the sunlit probability to samples, e.g. 100 samples and 3 bands give 300 and 100 values.
void Simulator::run_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRRTParams& params, std::vector<float>& top,
                                    std::vector<float>& bottom, std::vector<float>& direct_top,
                                    std::vector<float>& direct_bottom, std::vector<float>& sunlit_probability) {
    const TurbidLeafRRTDeviceResult result = run_turbid_leaf_rrt_device(scene, params);
    const auto values = static_cast<std::size_t>(result.sample_count * result.band_count);
    const auto download = [](std::vector<float>& host, const float* device, std::size_t count, const char* label) {
        host.resize(count);
        check_cuda_call(cudaMemcpy(host.data(), device, count * sizeof(float), cudaMemcpyDeviceToHost), label);
    };
    download(top, result.top, values, "download tvl top");
    download(bottom, result.bottom, values, "download tvl bot");
    download(direct_top, result.direct_top, values, "download tvl direct top");
    download(direct_bottom, result.direct_bottom, values, "download tvl direct bot");
    download(sunlit_probability, result.sunlit_probability, static_cast<std::size_t>(result.sample_count),
             "download tvl sunlit probability");
}

}  // namespace vora
