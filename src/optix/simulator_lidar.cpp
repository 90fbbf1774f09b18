// The lidar launch: pulses traced by the lidar ray program, then, in
// waveform mode, the post-processing kernels on the default stream.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cpu/lidar_setup.h"
#include "cuda/lidar_postprocess.h"
#include "optix/gpu_call_checks.h"
#include "optix/simulator.h"
#include "physics/vector_math.h"

namespace vora {
namespace {

// Floats per direct-mode record written by the device; 24 bytes per pulse are allocated for these
// records.
constexpr int direct_record_floats = 6;

// Copies the whole vector, so the device buffer must have been sized for at least host.size()
// elements.
template <typename T>
void upload(void* device, const std::vector<T>& host, const char* label) {
    check_cuda_call(cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), label);
}

template <typename T>
T* as(void* data) {
    return static_cast<T*>(data);
}

}  // namespace

// Buffers only grow: a request that fits the current capacity reuses the allocation. Capacity is
// reset before cudaMalloc so that a failed allocation does not leave a stale capacity, and at
// least one byte is requested.
void Simulator::ensure_lidar_buffer(LidarBuffer& buffer, std::size_t bytes, const char* label) {
    if (bytes <= buffer.capacity && buffer.data != nullptr) {
        return;
    }
    free_device(buffer.data);
    buffer.capacity = 0;
    check_cuda_call(cudaMalloc(&buffer.data, std::max<std::size_t>(bytes, 1)), label);
    buffer.capacity = bytes;
}

// Resetting each capacity to zero makes the next ensure_lidar_buffer call allocate again.
void Simulator::free_lidar_buffers() {
    for (LidarBuffer* buffer : {&lidar_origins_, &lidar_directions_, &lidar_beam_xy_, &lidar_beam_weights_, &lidar_raw_,
                                &lidar_convolved_, &lidar_kernel_, &lidar_ranges_, &lidar_slots_, &lidar_peak_counts_,
                                &lidar_direct_points_, &lidar_direct_count_}) {
        free_device(buffer->data);
        buffer->capacity = 0;
    }
}

// Checks the request as the host lidar does, uploads pulses and beam samples, and traces them in
// one launch. Direct mode returns one point per recorded hit. Waveform mode convolves the
// waveforms, picks peaks on the device, and returns the waveform together with the peak points.
LidarResult Simulator::simulate_lidar(SceneManager& scene, const LiDARLaunchParams& params) {
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Scene not built.");
    }
    const std::int32_t pulses = params.num_pulses;
    if (pulses < 1) {
        throw std::runtime_error("No pulses to simulate.");
    }
    // Three floats (x, y, z) per pulse; arrays with more values are accepted, and only the first
    // pulse_values are used.
    const auto pulse_values = 3 * static_cast<std::size_t>(pulses);
    if (params.pulse_origins.size() < pulse_values || params.pulse_directions.size() < pulse_values) {
        throw std::invalid_argument("pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values");
    }
    // The host lidar's checks and setup, so that both backends refuse alike.
    embree::check_settings(params.beam_samples_per_dim, params.range_resolution, params.min_range, params.max_range,
                           params.pulse_fwhm_ns, params.num_wavelengths, params.pulse_energy, params.peak_threshold,
                           params.beam_half_angle_rad, params.direct_mode);
    embree::refuse_faulty_pulses(params.pulse_origins.data(), params.pulse_directions.data(), pulses);
    init();
    ensure_lidar_pipeline();

    const bool direct = params.direct_mode;
    std::vector<embree::BeamSample> beams =
        direct ? std::vector<embree::BeamSample>(1) : embree::make_beam_samples(params.beam_samples_per_dim);
    const std::int32_t bins = embree::range_bin_count(params.range_resolution, params.min_range, params.max_range);
    std::int32_t reach = 0;
    const std::vector<float> kernel = embree::make_pulse_kernel(params.pulse_fwhm_ns, params.range_resolution, reach);
    // Kernel reach plus one is passed to the device as the kernel half width.
    const std::int32_t half_width = reach + 1;
    const auto samples = static_cast<std::int32_t>(beams.size());
    const std::int32_t wavelengths = params.num_wavelengths;
    // With 1000 pulses, 500 bins and 2 wavelengths, values is 1,000,000 floats; with 16 beam
    // samples, paths is 16,000.
    const std::int64_t values = static_cast<std::int64_t>(pulses) * bins * wavelengths;
    const std::int64_t paths = direct ? pulses : static_cast<std::int64_t>(pulses) * samples;
    const std::int64_t slot_count = direct ? 0 : static_cast<std::int64_t>(pulses) * params.max_returns_per_pulse;
    if (values > std::int64_t{1} << 40 || paths > INT32_MAX || slot_count > INT32_MAX) {
        throw std::invalid_argument("lidar request exceeds native device indexing");
    }
    scene.check_render_reads();
    const SceneData scene_data = scene.get_scene_data();

    // Unit directions, as the host lidar uses them for return positions.
    std::vector<float> directions(pulse_values);
    for (std::size_t p = 0; p < pulse_values; p += 3) {
        const float* d = params.pulse_directions.data() + p;
        const float3 unit = normalize(float3{d[0], d[1], d[2]});
        directions[p] = unit.x;
        directions[p + 1] = unit.y;
        directions[p + 2] = unit.z;
    }
    // Origins are truncated to the same pulse_values as the directions.
    const std::vector<float> origins(params.pulse_origins.begin(),
                                     params.pulse_origins.begin() + static_cast<std::ptrdiff_t>(pulse_values));
    // Four bytes per float value.
    ensure_lidar_buffer(lidar_origins_, pulse_values * 4, "lidar pulse origins");
    ensure_lidar_buffer(lidar_directions_, pulse_values * 4, "lidar pulse directions");
    upload(lidar_origins_.data, origins, "up_ori");
    upload(lidar_directions_.data, directions, "up_dir");

    std::vector<float> beam_xy;
    std::vector<float> beam_weights;
    for (const embree::BeamSample& beam : beams) {
        beam_xy.insert(beam_xy.end(), {beam.x, beam.y});
        beam_weights.push_back(beam.weight);
    }
    // Shared path buffers are reallocated only when they are too small or not yet allocated.
    if (path_count_ < paths || hits_ == nullptr) {
        allocate_buffers(static_cast<std::int32_t>(paths), scene_data.band_count);
    }
    ensure_lidar_buffer(lidar_beam_xy_, beam_xy.size() * 4, "lidar beam xy");
    ensure_lidar_buffer(lidar_beam_weights_, beam_weights.size() * 4, "lidar beam weights");
    const auto waveform_bytes = static_cast<std::size_t>(values) * 4;
    if (direct) {
        // 24 bytes hold one direct_record_floats record per pulse. The 4-byte counter is zeroed on
        // every call because it is read back as the number of records.
        ensure_lidar_buffer(lidar_direct_points_, static_cast<std::size_t>(pulses) * 24, "lidar direct points");
        ensure_lidar_buffer(lidar_direct_count_, 4, "lidar direct count");
        check_cuda_call(cudaMemset(lidar_direct_count_.data, 0, 4), "zero_dcnt");
    } else {
        ensure_lidar_buffer(lidar_raw_, waveform_bytes, "lidar raw waveform");
        ensure_lidar_buffer(lidar_convolved_, waveform_bytes, "lidar convolved waveform");
        ensure_lidar_buffer(lidar_kernel_, kernel.size() * 4, "lidar convolution kernel");
        // 8 bytes per pulse for ranges, and 32 bytes (8 floats, one point row) per return slot.
        ensure_lidar_buffer(lidar_ranges_, static_cast<std::size_t>(pulses) * 8, "lidar active ranges");
        ensure_lidar_buffer(lidar_slots_, static_cast<std::size_t>(slot_count) * 32, "lidar return slots");
        ensure_lidar_buffer(lidar_peak_counts_, static_cast<std::size_t>(pulses) * 4, "lidar peak counts");
        upload(lidar_kernel_.data, kernel, "up_conv_kernel");
        // Raw and convolved waveforms are reused between calls, so they are zeroed here.
        check_cuda_call(cudaMemset(lidar_raw_.data, 0, waveform_bytes), "zero_wf");
        check_cuda_call(cudaMemset(lidar_convolved_.data, 0, waveform_bytes), "zero_convolved_wf");
    }
    upload(lidar_beam_xy_.data, beam_xy, "up_beam");
    upload(lidar_beam_weights_.data, beam_weights, "up_bw");

    // Built for this scene on every call: a table kept from an earlier call
    // could name records of a scene that has changed or gone since.
    build_sbt(scene);
    // The lidar table is the backward table with the lidar raygen record swapped in.
    sbt_lidar_ = sbt_backward_;
    sbt_lidar_.raygenRecord = reinterpret_cast<CUdeviceptr>(raygen_lidar_record_);

    LaunchParams launch;
    std::memset(static_cast<void*>(&launch), 0, sizeof launch);
    launch.scene = scene_data;
    launch.hits = hits_;
    launch.path_count = static_cast<std::int32_t>(paths);
    launch.band_count = scene_data.band_count;
    launch.max_depth = 1;
    launch.rr_depth = 999;
    launch.seed = 1;
    LidarLaunchRegion& l = lidar_region(launch);
    l.pulse_origins = as<const float>(lidar_origins_.data);
    l.pulse_directions = as<const float>(lidar_directions_.data);
    l.num_pulses = pulses;
    l.beam_xy = as<const float>(lidar_beam_xy_.data);
    l.beam_weights = as<const float>(lidar_beam_weights_.data);
    l.beam_samples = samples;
    l.beam_half_angle = params.beam_half_angle_rad;
    l.pulse_energy = params.pulse_energy;
    l.sensor_area = params.sensor_area;
    l.range_resolution = params.range_resolution;
    l.min_range = params.min_range;
    l.max_range = params.max_range;
    l.num_bins = bins;
    l.num_wavelengths = wavelengths;
    l.constant_one = 1;
    l.direct_mode = direct ? 1 : 0;
    if (direct) {
        l.direct_points = as<float>(lidar_direct_points_.data);
        l.direct_count = as<std::uint32_t>(lidar_direct_count_.data);
        l.direct_capacity = pulses;
    } else {
        l.raw_waveform = as<float>(lidar_raw_.data);
        l.convolved_waveform = as<float>(lidar_convolved_.data);
        l.return_slots = as<float>(lidar_slots_.data);
        l.return_slot_count = static_cast<std::int32_t>(slot_count);
        l.kernel = as<float>(lidar_kernel_.data);
        l.kernel_taps = static_cast<std::int32_t>(kernel.size());
        l.kernel_half_width = half_width;
        l.peak_threshold = params.peak_threshold;
        l.max_returns = params.max_returns_per_pulse;
    }
    check_cuda_call(cudaMemcpy(params_device_, &launch, sizeof launch, cudaMemcpyHostToDevice), "params_up");
    // One launch thread per beam sample per pulse (a width of 1 in direct mode), on the default
    // stream, so the copies and the post-processing launch that follow run after it.
    check_optix_call(optixLaunch(pipeline_, cudaStream_t{}, reinterpret_cast<CUdeviceptr>(params_device_),
                                 sizeof(LaunchParams), &sbt_lidar_, static_cast<unsigned int>(samples),
                                 static_cast<unsigned int>(pulses), 1),
                     "lidar_launch");

    LidarResult result;
    result.num_bins = bins;
    if (direct) {
        std::uint32_t count = 0;
        check_cuda_call(cudaMemcpy(&count, lidar_direct_count_.data, 4, cudaMemcpyDeviceToHost), "dl_dcnt");
        // The count is clamped to the buffer capacity of one record per pulse, so the copy never
        // reads past the allocation.
        const auto n = static_cast<std::int32_t>(std::min<std::uint32_t>(count, static_cast<std::uint32_t>(pulses)));
        std::vector<float> records(static_cast<std::size_t>(n) * direct_record_floats);
        if (n > 0) {
            check_cuda_call(cudaMemcpy(records.data(), lidar_direct_points_.data, records.size() * 4,
                                       cudaMemcpyDeviceToHost),
                            "dl_dpts");
        }
        result.points.resize(static_cast<std::size_t>(n) * lidar_point_columns);
        for (std::int32_t i = 0; i < n; ++i) {
            const float* r = records.data() + static_cast<std::size_t>(i) * direct_record_floats;
            float* row = result.points.data() + static_cast<std::size_t>(i) * lidar_point_columns;
            // Record values 0 to 3 go to the first four columns, two columns are fixed at 1, and
            // values 5 and 4 fill the last two columns in swapped order.
            const float point[lidar_point_columns] = {r[0], r[1], r[2], r[3], 1.0f, 1.0f, r[5], r[4]};
            std::copy(point, point + lidar_point_columns, row);
        }
        result.num_returns = n;
        return result;
    }
    // Convolves the raw waveform into lidar_convolved_ and fills the return slots and per-pulse
    // peak counts that are read back below.
    check_cuda_call(cuda::launch_lidar_postprocess(
                        as<const float>(lidar_raw_.data), as<float>(lidar_convolved_.data),
                        as<const float>(lidar_kernel_.data), as<std::int32_t>(lidar_ranges_.data),
                        as<const float>(lidar_origins_.data), as<const float>(lidar_directions_.data),
                        as<float>(lidar_slots_.data), as<std::int32_t>(lidar_peak_counts_.data), pulses, bins,
                        wavelengths, half_width, params.min_range, params.range_resolution, params.peak_threshold,
                        params.max_returns_per_pulse),
                    "lidar postprocess launch");
    result.waveform.resize(static_cast<std::size_t>(values));
    check_cuda_call(cudaMemcpy(result.waveform.data(), lidar_convolved_.data, waveform_bytes, cudaMemcpyDeviceToHost),
                    "dl_convolved_wf");
    std::vector<std::int32_t> counts(static_cast<std::size_t>(pulses));
    check_cuda_call(cudaMemcpy(counts.data(), lidar_peak_counts_.data, counts.size() * 4, cudaMemcpyDeviceToHost),
                    "dl_peak_counts");
    // Negative limits become 0, so no return is copied.
    const std::int32_t cap = std::max(params.max_returns_per_pulse, 0);
    std::int64_t total = 0;
    // Counts above the per-pulse limit are clamped: with cap 3, counts {5,0,2} give 3 + 0 + 2 = 5
    // returns.
    for (const std::int32_t c : counts) {
        total += std::min(c, cap);
    }
    if (total > 0) {
        // Slots are laid out pulse by pulse, with cap rows for each pulse; only the filled rows of
        // each pulse are appended, in pulse order.
        std::vector<float> slots(static_cast<std::size_t>(slot_count) * lidar_point_columns);
        check_cuda_call(cudaMemcpy(slots.data(), lidar_slots_.data, slots.size() * 4, cudaMemcpyDeviceToHost),
                        "dl_return_slots");
        result.points.reserve(static_cast<std::size_t>(total) * lidar_point_columns);
        for (std::int32_t p = 0; p < pulses; ++p) {
            const auto first = slots.begin() + static_cast<std::ptrdiff_t>(p) * cap * lidar_point_columns;
            result.points.insert(result.points.end(), first,
                                 first + static_cast<std::ptrdiff_t>(std::min(counts[static_cast<std::size_t>(p)], cap)) *
                                             lidar_point_columns);
        }
    }
    result.num_returns = static_cast<std::int32_t>(total);
    return result;
}

}  // namespace vora
