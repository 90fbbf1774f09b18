/*
 * Renders the backward optical image of a built scene on the GPU. It checks the sizes, picks the
 * turbid or plain shader table, and zeros the film and any requested diagnostic buffers. It then
 * launches in sample chunks of up to 16 samples, each split into row tiles sized by a path cap.
 * Each launch reads a parameter block that is rewritten on the device just before it. After every
 * chunk the device is synchronized, interrupts are checked and progress is reported; at the end
 * the film, standard error, event AOV and scattering-order results are downloaded, with the
 * diagnostics scaled by 1/spp.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/interrupt.h"
#include "core/native_execution_identity.h"
#include "optix/device_upload.h"
#include "optix/gpu_call_checks.h"
#include "optix/simulator.h"

namespace vora {
namespace {

// Caps rows * width of one launch; a row wider than this still gets one row per tile.
constexpr std::int64_t max_launch_paths = 4194304;
constexpr std::int32_t chunk_size = 16;
// Largest element index the device code may address; every image buffer size below is checked
// against it.
constexpr std::int64_t device_index_limit = std::numeric_limits<std::int32_t>::max();

// A zeroed device buffer of `count` doubles, or null when not requested.
double* zeroed_doubles(bool requested, std::int64_t count, const char* alloc_label, const char* zero_label) {
    // An unrequested buffer stays null in the launch block.
    if (!requested) {
        return nullptr;
    }
    void* buffer = nullptr;
    const auto bytes = static_cast<std::size_t>(count) * sizeof(double);
    check_cuda_call(cudaMalloc(&buffer, bytes), alloc_label);
    const cudaError_t zeroed = cudaMemset(buffer, 0, bytes);
    // A failed zeroing frees the fresh allocation before check_cuda_call reports the error.
    if (zeroed != cudaSuccess) {
        cudaFree(buffer);
        check_cuda_call(zeroed, zero_label);
    }
    return static_cast<double*>(buffer);
}

// Frees the diagnostic buffers of one call however it ends.
struct CallBuffers {
    double* sum = nullptr;
    double* sumsq = nullptr;
    double* events = nullptr;
    double* orders = nullptr;
    ~CallBuffers() {
        free_device(sum);
        free_device(sumsq);
        free_device(events);
        free_device(orders);
    }
};

// Copies `count` doubles from the device into a new host vector, so the caller must pass the exact
// element count of the device buffer.
std::vector<double> download_doubles(const double* device, std::int64_t count, const char* label) {
    std::vector<double> host(static_cast<std::size_t>(count));
    check_cuda_call(cudaMemcpy(host.data(), device, host.size() * sizeof(double), cudaMemcpyDeviceToHost), label);
    return host;
}

}  // namespace

OpticalProductResult Simulator::simulate(SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                         ProgressCallback progress, const OpticalProductRequest& request) {
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Scene not built. Call scene.build() first.");
    }
    if (spp <= 0) {
        throw std::invalid_argument("spp must be positive");
    }
    // max_output_order is only checked when the scattering-order product is requested.
    if (request.scattering_order && request.max_output_order < 0) {
        throw std::invalid_argument("max_output_order must be non-negative");
    }
    scene.check_periodic_geometry();
    init();
    const SceneData scene_data = scene.get_scene_data();
    const std::int32_t width = scene_data.sensor.width;
    const std::int32_t height = scene_data.sensor.height;
    const std::int32_t bands = scene_data.band_count;
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("sensor width and height must be positive");
    }
    if (bands <= 0) {
        throw std::invalid_argument("num_bands must be positive");
    }
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    const std::int64_t n = pixels * bands;
    // Example: max_output_order 3 gives 5 bins per element; without the product no bins are
    // allocated.
    const std::int64_t order_bins = request.scattering_order ? request.max_output_order + 2 : 0;
    // The event AOV uses 4 values per element and the order buffer uses order_bins values, so the
    // larger multiple of n must also fit. Example: a 2000 x 2000 sensor with 100 bands has n =
    // 4e8; 4n = 1.6e9 fits, but 8 order bins would give 3.2e9 and throw.
    if (n > device_index_limit || n * std::max<std::int64_t>({4, order_bins}) > device_index_limit) {
        throw std::invalid_argument("backward image exceeds native device indexing");
    }
    scene.check_render_reads();
    build_sbt(scene);
    const OptixShaderBindingTable& table =
        scene_data.optical_turbid_medium_count > 0 ? sbt_backward_turbid_ : sbt_backward_;

    // Whole rows per tile within max_launch_paths, at least one. Example: width 1000 and height
    // 5000 give 4194 rows, so there are two tiles of 4194 and 806 rows.
    const std::int32_t rows =
        static_cast<std::int32_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(max_launch_paths / width, height)));
    // Path buffers hold one tile's paths; the film holds every pixel and band.
    allocate_buffers(rows * width, bands);
    allocate_film(static_cast<std::int32_t>(pixels), bands);

    CallBuffers diagnostics;
    diagnostics.sum = zeroed_doubles(request.standard_error, n, "diagnostic sum alloc", "diagnostic sum zero");
    diagnostics.sumsq = zeroed_doubles(request.standard_error, n, "diagnostic sumsq alloc", "diagnostic sumsq zero");
    diagnostics.events = zeroed_doubles(request.event_aov, 4 * n, "AOV alloc", "AOV zero");
    diagnostics.orders = zeroed_doubles(request.scattering_order, order_bins * n, "scattering-order alloc",
                                        "scattering-order zero");
    // The film is cleared on each call, so results never carry over from an earlier render.
    check_cuda_call(cudaMemset(film_, 0, static_cast<std::size_t>(n) * sizeof(double)), "film zero");

    LaunchParams params;
    // Zeroing the block leaves every field not set below at zero.
    std::memset(static_cast<void*>(&params), 0, sizeof params);
    params.film = film_;
    params.diagnostic_sum = diagnostics.sum;
    params.diagnostic_sumsq = diagnostics.sumsq;
    params.event_aov = diagnostics.events;
    params.scattering_order = diagnostics.orders;
    params.order_bin_count = static_cast<std::uint32_t>(order_bins);
    params.max_output_order = request.max_output_order;
    params.launch_width = static_cast<std::uint32_t>(width);
    params.launch_height = static_cast<std::uint32_t>(height);
    params.scene = scene_data;
    params.hits = hits_;
    params.rngs = rngs_;
    params.path_count = rows * width;
    params.band_count = bands;
    params.tp = tp_;
    params.rad = rad_;
    params.max_depth = max_depth;
    params.rr_depth = 3;
    params.samples_per_pixel = spp;

    const auto start = std::chrono::system_clock::now();
    // 64-bit counters: the last chunk of a count near the int32 limit must not wrap.
    for (std::int64_t s = 0; s < spp; s += chunk_size) {
        // sample_offset and seed both follow the chunk start. Example: spp 40 gives chunks at 0,
        // 16 and 32 holding 16, 16 and 8 samples.
        params.sample_offset = static_cast<std::int32_t>(s);
        params.seed = static_cast<std::uint32_t>(s);
        params.chunk_samples = static_cast<std::int32_t>(std::min<std::int64_t>(chunk_size, spp - s));
        // Every row tile is launched for the same sample chunk before the next chunk starts.
        for (std::int64_t first = 0; first < height; first += rows) {
            params.tile_row_offset = static_cast<std::int32_t>(first);
            params.tile_rows = static_cast<std::int32_t>(std::min<std::int64_t>(rows, height - first));
            // The launch reads its tile from the device copy, so the block is uploaded again for
            // each tile.
            check_cuda_call(cudaMemcpy(params_device_, &params, sizeof params, cudaMemcpyHostToDevice), "params");
            check_optix_call(optixLaunch(pipeline_, context_.stream(), reinterpret_cast<CUdeviceptr>(params_device_),
                                         sizeof(LaunchParams), &table, static_cast<unsigned int>(width),
                                         static_cast<unsigned int>(params.tile_rows), 1),
                             "launch");
        }
        // Syncing once per chunk lets check_interrupt and the progress callback run between
        // chunks; progress reports samples done, for example 16, 32 and 40.
        check_cuda_call(cudaDeviceSynchronize(), "sync");
        check_interrupt();
        if (progress) {
            const std::chrono::duration<float, std::milli> elapsed = std::chrono::system_clock::now() - start;
            progress(s + params.chunk_samples, spp, elapsed.count());
        }
    }

    OpticalProductResult result;
    result.width = width;
    result.height = height;
    result.bands = bands;
    result.identity =
        make_identity(NativeBackend::optix, NativeWorkflow::optical_backward, executors::optix_optical_backward);
    download_sums(result.radiance, film_, n, "download");
    // Accumulated values are sums over spp samples, and multiplying by inv turns them into means.
    const double inv = 1.0 / spp;
    if (request.standard_error) {
        const std::vector<double> sum = download_doubles(diagnostics.sum, n, "diagnostic sum download");
        const std::vector<double> sumsq = download_doubles(diagnostics.sumsq, n, "diagnostic sumsq download");
        result.standard_error.assign(static_cast<std::size_t>(n), 0.0f);
        // With one sample no variance exists, so the error stays zero.
        if (spp > 1) {
            for (std::size_t j = 0; j < sum.size(); ++j) {
                // Sample variance from the running sums; rounding can make it slightly negative,
                // so it is clamped. Example: samples 1 and 3 give sum 4 and sumsq 10, so v = (10 -
                // 16/2)/1 = 2 and the error is sqrt(2/2) = 1.
                double v = (sumsq[j] - sum[j] * sum[j] * inv) / (spp - 1);
                v = v < 0.0 ? 0.0 : v;
                result.standard_error[j] = static_cast<float>(std::sqrt(v * inv));
            }
        }
    }
    if (request.event_aov) {
        const std::vector<double> events = download_doubles(diagnostics.events, 4 * n, "AOV download");
        result.event_aov.resize(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            result.event_aov[i] = static_cast<float>(events[i] * inv);
        }
    }
    if (request.scattering_order) {
        // num_orders is the bin count per element, max_output_order + 2.
        result.num_orders = static_cast<std::int32_t>(order_bins);
        const std::vector<double> orders =
            download_doubles(diagnostics.orders, order_bins * n, "scattering-order download");
        result.scattering_order.resize(orders.size());
        for (std::size_t i = 0; i < orders.size(); ++i) {
            result.scattering_order[i] = static_cast<float>(orders[i] * inv);
        }
    }
    return result;
}

}  // namespace vora
