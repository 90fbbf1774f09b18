// Multiband energy-balance launch: per-band face reverse transport on every
// scene triangle, 64 bands per launch, longer spectra in band chunks.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "optix/device_upload.h"
#include "optix/energy_balance_region.h"
#include "optix/gpu_call_checks.h"
#include "optix/multiband_region.h"
#include "optix/simulator.h"

#if !VORA_REAL_GPU_PLATFORM
#include <mutex>

#include "platform/gpu_host/host_programs.h"

extern "C" {
// Host-compiled entry point of the multiband raygen program, registered by name for the GPU host
// layer.
void __raygen__eb_rrt_multiband();
}
#endif

namespace vora {

using detail::create_group;
using detail::packed_record;

namespace {

// Values per band in the directional sky table; the table is checked against multiples of it and
// sliced by them.
constexpr std::int64_t sky_table_values = 16 * 32;

// Registers the raygen twin once per process; on a real GPU platform the body is empty.
void register_eb_mb_program() {
#if !VORA_REAL_GPU_PLATFORM
    static std::once_flag once;
    std::call_once(once, [] { gpu_host::register_host_program("__raygen__eb_rrt_multiband", &__raygen__eb_rrt_multiband); });
#endif
}

// Setting count to zero makes the next fit allocate again.
template <typename Buffer>
void release(Buffer& buffer) {
    free_device(buffer.data);
    buffer.count = 0;
}

// Reallocates `buffer` for `count` values when it was made for another count.
template <typename Buffer>
void fit(Buffer& buffer, std::int64_t count, const char* alloc_label) {
    // Reuse needs both live memory and an equal count; after release the count is 0, so any
    // positive count reallocates.
    if (buffer.data != nullptr && buffer.count == count) {
        return;
    }
    release(buffer);
    void* allocated = nullptr;
    // The element size comes from the buffer's own pointer type, so both double and float buffers
    // fit.
    check_cuda_call(cudaMalloc(&allocated, static_cast<std::size_t>(count) * sizeof(*buffer.data)), alloc_label);
    buffer.data = static_cast<decltype(buffer.data)>(allocated);
    buffer.count = count;
}

template <typename Buffer>
void clear(Buffer& buffer, const char* label) {
    // Zeros buffer.count elements, so it relies on fit having kept count in step with the
    // allocation.
    check_cuda_call(cudaMemset(buffer.data, 0, static_cast<std::size_t>(buffer.count) * sizeof(*buffer.data)), label);
}

template <typename Buffer>
void upload(Buffer& buffer, const float* values, const char* label) {
    // Copies buffer.count floats, so the host array must hold at least that many values.
    check_cuda_call(cudaMemcpy(buffer.data, values, static_cast<std::size_t>(buffer.count) * sizeof(float),
                               cudaMemcpyHostToDevice),
                    label);
}

// Null stays null, so an absent input is still absent in every band chunk.
const float* advanced(const float* values, std::int64_t by) { return values != nullptr ? values + by : nullptr; }

}  // namespace

void Simulator::init_eb_mb_pipeline() {
    // The multiband pipeline is a raygen variant over the energy-balance module that reuses its
    // miss and hit groups; destroy_eb_mb cleans up after a failed build.
    init_eb_raygen_variant(eb_mb_initialized_, &Simulator::destroy_eb_mb, register_eb_mb_program, pg_raygen_eb_mb_,
                           pipeline_eb_mb_, "__raygen__eb_rrt_multiband", "pg_raygen_eb_mb", "pipeline_eb_mb",
                           "stack_eb_mb");
}

void Simulator::destroy_eb_mb() {
    // Frees the raygen record, the persistent multiband buffers and the pipeline, then clears the
    // flag so the next init rebuilds; destroy_eb also calls this.
    free_device(raygen_eb_mb_record_);
    sbt_eb_mb_ = OptixShaderBindingTable{};
    for (DeviceSums* buffer : {&eb_mb_top_, &eb_mb_bottom_, &eb_mb_sunlit_}) {
        release(*buffer);
    }
    for (DeviceFloats* buffer : {&eb_mb_sun_, &eb_mb_sky_, &eb_directional_sky_, &eb_mb_albedos_,
                                 &eb_mb_reflectance_, &eb_mb_back_reflectance_, &eb_mb_transmittance_}) {
        release(*buffer);
    }
    detail::destroy_pipeline(pipeline_eb_mb_, {&pg_raygen_eb_mb_});
    eb_mb_initialized_ = false;
}

// The energy-balance table of this scene with the multiband raygen record;
// its miss and hit records are the energy-balance table's, which the next
// table build of either launch replaces.
void Simulator::build_sbt_eb_mb(SceneManager& scene) {
    // build_sbt_eb frees and replaces the energy-balance records, so the multiband table is
    // derived only after it.
    build_sbt_eb(scene);
    sbt_eb_mb_ = detail::with_raygen_record(sbt_eb_, pg_raygen_eb_mb_, raygen_eb_mb_record_, "sbt rg eb_mb",
                                            "sbt rg eb_mb up");
}

void Simulator::run_energy_balance_multiband(SceneManager& scene, const EnergyBalanceMultibandParams& params,
                                             std::vector<float>& top, std::vector<float>& bottom,
                                             std::vector<float>& sunlit_fraction) {
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Scene not built. Call scene.build() first.");
    }
    if (!initialized_) {
        init();
    }
    // Pipeline and table are set up before the argument checks, so they run even for a call that
    // then throws.
    init_eb_mb_pipeline();
    build_sbt_eb_mb(scene);
    const std::int32_t primitives = scene.n_primitives();
    if (primitives < 1) {
        throw std::runtime_error("run_energy_balance_multiband: scene has 0 primitives");
    }
    if (params.n_bands < 1) {
        throw std::runtime_error("run_energy_balance_multiband: n_bands must be > 0");
    }
    if (params.n_samples < 1) {
        throw std::runtime_error("run_energy_balance_multiband: n_samples must be > 0");
    }
    if (params.max_depth < 1) {
        throw std::runtime_error("run_energy_balance_multiband: max_depth must be > 0");
    }
    // Products in 64 bits: a 32-bit product of a large band count wraps.
    const std::int64_t bands = params.n_bands;
    // The layout is band-major: value b of primitive p sits at b * primitives + p, as the chunk
    // slicing below shows.
    const std::int64_t per_band = bands * primitives;
    if (params.sky_directional_table != nullptr && params.sky_directional_count != bands * sky_table_values) {
        throw std::runtime_error("run_energy_balance_multiband: directional sky must have n_bands * 16 * 32 values");
    }
    // Albedos are optional, but when given they must cover every band of every primitive.
    if (params.sw_albedos != nullptr && params.sw_albedo_count != per_band) {
        throw std::runtime_error("run_energy_balance_multiband: sw_albedos must have n_bands * n_primitives values");
    }
    // Counts the split-optics arrays given: none is fine, but any at all requires all three with
    // the per-band count. Example: reflectance and transmittance alone give 2 and throw.
    const int split_given = (params.sw_reflectance != nullptr) + (params.sw_back_reflectance != nullptr) +
                            (params.sw_transmittance != nullptr);
    if (split_given != 0 && (split_given != 3 || params.split_optics_count != per_band)) {
        throw std::runtime_error(
            "run_energy_balance_multiband: split optics require front reflectance, back reflectance, and "
            "transmittance arrays with n_bands * n_primitives values");
    }
    // Short spectra go straight to one launch that reads the caller's arrays.
    if (params.n_bands <= multiband_launch_bands) {
        run_eb_mb_launch(scene, params, primitives, top, bottom, sunlit_fraction);
        return;
    }
    // Each launch checks for signals, whose handlers may free the caller's arrays: the chunks read copies
    // taken before the first launch.
    std::vector<std::vector<float>> copies;
    EnergyBalanceMultibandParams whole = params;
    // Points a field of `whole` at a copy of its array. The inner vectors are moved, not copied,
    // when `copies` grows, so earlier data pointers stay valid.
    const auto keep = [&copies](const float*& values, std::int64_t count) {
        if (values != nullptr) {
            values = copies.emplace_back(values, values + count).data();
        }
    };
    keep(whole.sun_irradiance, bands);
    keep(whole.sky_diffuse_radiance, bands);
    keep(whole.sky_directional_table, bands * sky_table_values);
    keep(whole.sw_albedos, per_band);
    keep(whole.sw_reflectance, per_band);
    keep(whole.sw_back_reflectance, per_band);
    keep(whole.sw_transmittance, per_band);
    // Outputs are sized for all bands up front, and each chunk fills its own slice.
    top.assign(static_cast<std::size_t>(per_band), 0.0f);
    if (params.two_sided) {
        bottom.assign(static_cast<std::size_t>(per_band), 0.0f);
    } else {
        bottom.clear();
    }
    // With L = multiband_launch_bands and n_bands = 2L + 1, chunks start at bands 0, L and 2L and
    // hold L, L and 1 bands.
    for (std::int64_t b0 = 0; b0 < bands; b0 += multiband_launch_bands) {
        const std::int64_t count = std::min<std::int64_t>(bands - b0, multiband_launch_bands);
        const std::int64_t first = b0 * primitives;
        // Counts are rewritten to match the slice, so the size checks in the recursive call pass.
        const auto values = static_cast<std::int32_t>(count * primitives);
        EnergyBalanceMultibandParams chunk = whole;
        chunk.n_bands = static_cast<std::int32_t>(count);
        chunk.sun_irradiance = advanced(whole.sun_irradiance, b0);
        chunk.sky_diffuse_radiance = advanced(whole.sky_diffuse_radiance, b0);
        chunk.sky_directional_table = advanced(whole.sky_directional_table, b0 * sky_table_values);
        chunk.sky_directional_count = chunk.sky_directional_table != nullptr
                                          ? static_cast<std::int32_t>(count * sky_table_values)
                                          : 0;
        chunk.sw_albedos = advanced(whole.sw_albedos, first);
        chunk.sw_albedo_count = chunk.sw_albedos != nullptr ? values : 0;
        chunk.sw_reflectance = advanced(whole.sw_reflectance, first);
        chunk.sw_back_reflectance = advanced(whole.sw_back_reflectance, first);
        chunk.sw_transmittance = advanced(whole.sw_transmittance, first);
        chunk.split_optics_count = chunk.sw_reflectance != nullptr ? values : 0;
        std::vector<float> chunk_top;
        std::vector<float> chunk_bottom;
        std::vector<float> chunk_sunlit;
        // The chunk has at most multiband_launch_bands bands, so the recursion repeats the checks
        // and ends in a single launch.
        run_energy_balance_multiband(scene, chunk, chunk_top, chunk_bottom, chunk_sunlit);
        // The sunlit fraction is per primitive, not per band; only the first chunk's result is
        // kept.
        if (b0 == 0) {
            sunlit_fraction = std::move(chunk_sunlit);
        }
        std::copy(chunk_top.begin(), chunk_top.end(), top.begin() + first);
        if (params.two_sided) {
            std::copy(chunk_bottom.begin(), chunk_bottom.end(), bottom.begin() + first);
        }
    }
}

// Device buffers are members kept across calls and reallocated only when a size changes; one
// launch covers all of params.n_bands.
void Simulator::run_eb_mb_launch(SceneManager& scene, const EnergyBalanceMultibandParams& params,
                                 std::int32_t primitives, std::vector<float>& top, std::vector<float>& bottom,
                                 std::vector<float>& sunlit_fraction) {
    const std::int64_t bands = params.n_bands;
    const std::int64_t values = bands * primitives;
    // Top and bottom are released together when either size differs, keeping them the same length;
    // bottom is allocated and cleared even for a one-sided run.
    if (eb_mb_top_.count != values || eb_mb_bottom_.count != values) {
        release(eb_mb_top_);
        release(eb_mb_bottom_);
    }
    fit(eb_mb_top_, values, "eb_mb top alloc");
    fit(eb_mb_bottom_, values, "eb_mb bot alloc");
    clear(eb_mb_top_, "eb_mb top zero");
    clear(eb_mb_bottom_, "eb_mb bot zero");
    fit(eb_mb_sunlit_, primitives, "eb_mb sunlit fraction alloc");
    clear(eb_mb_sunlit_, "eb_mb sunlit fraction zero");
    if (eb_mb_sun_.count != bands || eb_mb_sky_.count != bands) {
        release(eb_mb_sun_);
        release(eb_mb_sky_);
    }
    fit(eb_mb_sun_, bands, "eb_mb sun_irr alloc");
    fit(eb_mb_sky_, bands, "eb_mb sky_diff alloc");
    // A missing sun or sky spectrum becomes zeros on the device rather than stale values from an
    // earlier call.
    if (params.sun_irradiance != nullptr) {
        upload(eb_mb_sun_, params.sun_irradiance, "eb_mb sun_irr upload");
    } else {
        clear(eb_mb_sun_, "eb_mb sun_irr zero");
    }
    if (params.sky_diffuse_radiance != nullptr) {
        upload(eb_mb_sky_, params.sky_diffuse_radiance, "eb_mb sky_diff upload");
    } else {
        clear(eb_mb_sky_, "eb_mb sky_diff zero");
    }
    const bool directional = params.sky_directional_table != nullptr;
    // When no directional table is given the buffer is left as it was and the block gets null.
    if (directional) {
        fit(eb_directional_sky_, params.sky_directional_count, "eb_mb directional sky alloc");
        upload(eb_directional_sky_, params.sky_directional_table, "eb_mb directional sky upload");
    }
    // Albedos need both data and a positive count.
    const bool albedos = params.sw_albedos != nullptr && params.sw_albedo_count > 0;
    if (albedos) {
        fit(eb_mb_albedos_, params.sw_albedo_count, "eb_mb sw_albedos alloc");
        upload(eb_mb_albedos_, params.sw_albedos, "eb_mb sw_albedos upload");
    }
    const bool split = params.sw_reflectance != nullptr;
    if (split) {
        const std::int64_t count = params.split_optics_count;
        // The three split arrays are released together when any count differs.
        if (eb_mb_reflectance_.count != count || eb_mb_back_reflectance_.count != count ||
            eb_mb_transmittance_.count != count) {
            release(eb_mb_reflectance_);
            release(eb_mb_back_reflectance_);
            release(eb_mb_transmittance_);
        }
        fit(eb_mb_reflectance_, count, "eb_mb sw_reflectance alloc");
        fit(eb_mb_back_reflectance_, count, "eb_mb sw_back_reflectance alloc");
        fit(eb_mb_transmittance_, count, "eb_mb sw_transmittance alloc");
        upload(eb_mb_reflectance_, params.sw_reflectance, "eb_mb sw_reflectance upload");
        upload(eb_mb_back_reflectance_, params.sw_back_reflectance, "eb_mb sw_back_reflectance upload");
        upload(eb_mb_transmittance_, params.sw_transmittance, "eb_mb sw_transmittance upload");
    }

    const SceneData scene_data = scene.get_scene_data();
    // Creates the device parameter block when no earlier launch has.
    if (params_device_ == nullptr) {
        allocate_buffers(1, std::max(1, scene_data.band_count));
    }
    LaunchParams block;
    // Unset fields of both regions stay zero, and band_type is fixed at 0 here.
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    block.scene = scene_data;
    EnergyBalanceRegion& eb = energy_balance_region(block);
    eb.band_type = 0;
    eb.n_samples = params.n_samples;
    eb.sun_dir = float3{params.sun_dir_x, params.sun_dir_y, params.sun_dir_z};
    MultibandRegion& mb = multiband_region(block);
    mb.n_bands = params.n_bands;
    mb.sun_irradiance = eb_mb_sun_.data;
    mb.sky_diffuse_radiance = eb_mb_sky_.data;
    mb.sky_directional = directional ? eb_directional_sky_.data : nullptr;
    mb.top = eb_mb_top_.data;
    // A one-sided run passes no bottom buffer to the device.
    mb.bottom = params.two_sided ? eb_mb_bottom_.data : nullptr;
    mb.sunlit_fraction = eb_mb_sunlit_.data;
    mb.sw_albedos = albedos ? eb_mb_albedos_.data : nullptr;
    mb.sw_reflectance = split ? eb_mb_reflectance_.data : nullptr;
    mb.sw_back_reflectance = split ? eb_mb_back_reflectance_.data : nullptr;
    mb.sw_transmittance = split ? eb_mb_transmittance_.data : nullptr;
    mb.max_depth = params.max_depth;
    check_cuda_call(cudaMemcpy(params_device_, &block, sizeof block, cudaMemcpyHostToDevice), "params eb_mb");

    // The launch grid is largest_mesh_triangle_count by lookup_instance_count by n_samples.
    // Example: 3 instances, a 1000-triangle largest mesh and 8 samples give a 1000 x 3 x 8 launch.
    const std::int32_t width = scene_data.largest_mesh_triangle_count;
    const std::int32_t height = scene_data.lookup_instance_count;
    if (width <= 0 || height <= 0) {
        throw std::runtime_error("EB multiband RRT: scene has no geometry. Call scene.build() first.");
    }
    check_optix_call(optixLaunch(pipeline_eb_mb_, context_.stream(), reinterpret_cast<CUdeviceptr>(params_device_),
                                 sizeof(LaunchParams), &sbt_eb_mb_, static_cast<unsigned int>(width),
                                 static_cast<unsigned int>(height), static_cast<unsigned int>(params.n_samples)),
                     "launch eb_mb");
    // Downloads wait until the launch has finished.
    check_cuda_call(cudaDeviceSynchronize(), "sync eb_mb");
    download_sums(top, eb_mb_top_.data, values, "download eb_mb top");
    if (params.two_sided) {
        download_sums(bottom, eb_mb_bottom_.data, values, "download eb_mb bot");
    } else {
        // One-sided output leaves bottom empty.
        bottom.clear();
    }
    download_sums(sunlit_fraction, eb_mb_sunlit_.data, primitives, "download eb_mb sunlit fraction");
}

}  // namespace vora
