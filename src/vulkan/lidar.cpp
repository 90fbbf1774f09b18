// Lidar of a VulkanSceneManager: the host side of "lidar.spv". The footprint,
// range bins, pulse kernel and setting checks are those of the CPU lidar.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/interrupt.h"
#include "cpu/lidar_setup.h"
#include "physics/vector_math.h"
#include "vulkan/packed_scene_arrays.h"
#include "vulkan/push_pipeline.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// The 18 four-byte fields must match the push block of lidar.spv. groups_x and first_group are
// left zero by the caller.
struct LidarPush {
    std::int32_t num_pulses, beam_samples, num_bins, num_wavelengths, bands, material_count;
    std::uint32_t groups_x, direct_mode;
    float beam_half_angle, pulse_energy, sensor_area, range_resolution, min_range, max_range;
    std::int32_t medium_count;
    float scene_bottom, scene_top;  // no medium reaches past these heights
    std::uint32_t first_group;
};
// The size checked here is the push range the pipeline is created with.
static_assert(sizeof(LidarPush) == 72);

// Workgroups of 64 beam rays per submit.
constexpr std::uint64_t lidar_piece_groups = 4096;
// Waveform values zeroed, or read back and convolved, between two checks for Ctrl-C.
constexpr std::uint64_t waveform_piece_values = 1u << 20;

// There are 17 whole-buffer bindings, then the lattices and lattice cells, for 19 in total.
constexpr std::uint32_t lidar_bindings = 19;
// This value is written as a mesh's normal_offset when the mesh has no normals.
constexpr std::uint32_t no_normals = 0xFFFFFFFFu;

}  // namespace

void VulkanSceneManager::create_lidar_pipeline() {
    replace_pipeline(context_, lidar_pipeline_,
                     create_push_pipeline(context_, lidar_bindings, sizeof(LidarPush), shader_path("lidar.spv"),
                                          "lidar"));
}

LidarResult VulkanSceneManager::simulate_lidar(const std::vector<float>& pulse_origins,
                                               const std::vector<float>& pulse_directions, int num_pulses,
                                               float beam_half_angle_rad, int beam_samples_per_dim,
                                               float pulse_energy, float sensor_area, float range_resolution,
                                               float min_range, float max_range, int num_wavelengths,
                                               float pulse_fwhm_ns, float peak_threshold, int max_returns_per_pulse,
                                               bool direct_mode) {
    // 1. Checks, then those shared with the CPU lidar: no zero beam grid,
    // finite ranges, a defined pulse kernel, finite non-zero directions.
    if (!is_built() || tlas_.handle == VK_NULL_HANDLE) {
        check_traced_geometry();
        throw std::runtime_error("Vulkan: build the scene before LiDAR simulation");
    }
    if (num_pulses < 1) throw std::invalid_argument("Vulkan LiDAR num_pulses must be positive");
    // Each pulse takes three floats in both the origin and the direction arrays.
    const auto coordinates = 3 * static_cast<std::size_t>(num_pulses);
    if (pulse_origins.size() != coordinates || pulse_directions.size() != coordinates) {
        throw std::invalid_argument("Vulkan LiDAR pulse origin/direction arrays must have [num_pulses * 3]");
    }
    if (num_wavelengths < 1) throw std::invalid_argument("Vulkan LiDAR num_wavelengths must be positive");
    // Writing the test as !(x > 0) also rejects NaN, which a plain x <= 0 test would let through.
    if (!(range_resolution > 0.0f)) throw std::invalid_argument("Vulkan LiDAR range_resolution must be positive");
    // A NaN range fails this comparison and is rejected.
    if (!(min_range < max_range)) throw std::invalid_argument("Vulkan LiDAR max_range must exceed min_range");
    embree::check_settings(beam_samples_per_dim, range_resolution, min_range, max_range, pulse_fwhm_ns,
                           num_wavelengths, pulse_energy, peak_threshold, beam_half_angle_rad, direct_mode);
    embree::refuse_faulty_pulses(pulse_origins.data(), pulse_directions.data(), num_pulses);

    // 2-4. Footprint, range bins, pulse kernel.
    std::vector<embree::BeamSample> beams = embree::make_beam_samples(beam_samples_per_dim);
    // Direct mode traces a single default beam sample, so it sends one ray per pulse.
    if (direct_mode) beams.assign(1, embree::BeamSample{});
    const std::int32_t num_bins = embree::range_bin_count(range_resolution, min_range, max_range);
    std::int32_t half_width = 0;
    // make_pulse_kernel sets half_width through its reference argument.
    const std::vector<float> kernel = embree::make_pulse_kernel(pulse_fwhm_ns, range_resolution, half_width);
    const std::uint64_t waveform_values = static_cast<std::uint64_t>(num_pulses) *
                                          static_cast<std::uint64_t>(num_bins) *
                                          static_cast<std::uint64_t>(num_wavelengths);
    const std::uint64_t invocations = static_cast<std::uint64_t>(num_pulses) * beams.size();
    // Both counts index device arrays with 32-bit values. For example, 1000 pulses × 2000 bins × 4
    // wavelengths = 8000000 values fits.
    if (invocations > 0xFFFFFFFFull || waveform_values > 0xFFFFFFFFull) {
        throw std::invalid_argument("Vulkan LiDAR run exceeds the device index range");
    }

    // 5. Scene, pulses and outputs. Directions go to the device at unit length.
    PackedSceneArrays packed = pack_scene_arrays(*this, nullptr, nullptr);
    for (std::size_t m = 0; m < meshes_.size(); ++m) {
        // Meshes without normals get the sentinel offset so the shader can tell them apart.
        if (meshes_[m]->normals.empty()) packed.meshes[m].normal_offset = no_normals;
    }
    // Origins and directions take four floats per pulse, with the fourth left at 0, to match a
    // 16-byte device stride.
    std::vector<float> origins(4 * static_cast<std::size_t>(num_pulses), 0.0f);
    std::vector<float> directions(4 * static_cast<std::size_t>(num_pulses), 0.0f);
    std::vector<float3> units(static_cast<std::size_t>(num_pulses));
    for (std::size_t p = 0; p < units.size(); ++p) {
        const float3 d{pulse_directions[3 * p], pulse_directions[3 * p + 1], pulse_directions[3 * p + 2]};
        // The unit directions are kept for the host-side return search as well as the upload.
        units[p] = normalize(d);
        for (int k = 0; k < 3; ++k) origins[4 * p + k] = pulse_origins[3 * p + k];
        directions[4 * p] = units[p].x;
        directions[4 * p + 1] = units[p].y;
        directions[4 * p + 2] = units[p].z;
    }
    std::vector<float> offsets;
    std::vector<float> weights;
    for (const embree::BeamSample& b : beams) {
        // Beam offsets are also padded to four floats, and their weights are stored separately.
        offsets.insert(offsets.end(), {b.x, b.y, 0.0f, 0.0f});
        weights.push_back(b.weight);
    }
    VulkanContext& ctx = context_;
    auto& slot = lidar_workspace_;
    const float zero = 0.0f;
    Buffer& b_vertices = upload_workspace_slot(ctx, slot[0], packed.vertices, zero);
    Buffer& b_normals = upload_workspace_slot(ctx, slot[1], packed.normals, zero);
    Buffer& b_triangles = upload_workspace_slot(ctx, slot[2], packed.triangles, 0u);
    Buffer& b_meshes = upload_workspace_slot(ctx, slot[3], packed.meshes, DeviceMeshRecord{});
    Buffer& b_instances = upload_workspace_slot(ctx, slot[4], packed.instances, DeviceInstanceRecord{});
    Buffer& b_materials = upload_workspace_slot(ctx, slot[5], packed.materials, DeviceMaterialRecord{});
    Buffer& b_params = upload_workspace_slot(ctx, slot[6], packed.spectral_params, zero);
    Buffer& b_origins = upload_workspace_slot(ctx, slot[7], origins, zero);
    Buffer& b_directions = upload_workspace_slot(ctx, slot[8], directions, zero);
    Buffer& b_offsets = upload_workspace_slot(ctx, slot[9], offsets, zero);
    Buffer& b_weights = upload_workspace_slot(ctx, slot[10], weights, zero);
    // The waveform buffer is sized but not filled here, so a reused slot may still hold an earlier
    // run's bins until it is zeroed below.
    Buffer& b_waveform = ensure_buffer_capacity(ctx, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot[11],
                                                waveform_values * sizeof(float), device_local_host_memory);
    {
        const std::vector<float> zeros(std::min(waveform_values, waveform_piece_values), 0.0f);
        // Zeroing runs in pieces of at most 2^20 floats, checking for Ctrl-C between pieces. For
        // example, 2500000 values are written as 1048576, 1048576 and 402848.
        for (std::uint64_t first = 0; first < waveform_values; first += zeros.size()) {
            const std::uint64_t count = std::min<std::uint64_t>(zeros.size(), waveform_values - first);
            b_waveform.upload(zeros.data(), count * sizeof(float), first * sizeof(float));
            check_interrupt();
        }
    }
    // Six floats per pulse receive the direct-mode records.
    Buffer& b_records = upload_workspace_slot(ctx, slot[12], std::vector<float>(6 * static_cast<std::size_t>(num_pulses)), zero);
    // The counter starts at 0. In direct mode it is read back as the number of records written.
    Buffer& b_counter = upload_workspace_slot(ctx, slot[13], std::vector<std::uint32_t>{0u}, 0u);
    Buffer& b_media = upload_workspace_slot(ctx, slot[14], packed.media, OpticalTurbidMediumData{});
    Buffer& b_map = upload_workspace_slot(ctx, slot[15], packed.material_medium_ids, std::int32_t{-1});
    Buffer& b_lattices = upload_workspace_slot(ctx, slot[16], packed.lattices, embree::TurbidLattice{});
    Buffer& b_lattice_cells = upload_workspace_slot(ctx, slot[17], packed.lattice_cells, std::int32_t{-1});

    // 6-9. Pipeline, set, dispatches of 64-invocation groups in pieces.
    if (lidar_pipeline_.pipeline == VK_NULL_HANDLE) create_lidar_pipeline();
    CallDescriptorPool pool(ctx, {true, lidar_bindings, 0}, "lidar");
    const VkDescriptorSet set = pool.allocate(lidar_pipeline_.set_layout, "lidar");
    std::vector<VkDescriptorBufferInfo> ranges = whole_buffer_ranges(
        {b_vertices.buffer, b_normals.buffer, b_triangles.buffer, b_meshes.buffer, b_instances.buffer,
         b_materials.buffer, b_params.buffer, b_origins.buffer, b_directions.buffer, b_offsets.buffer,
         b_weights.buffer, b_waveform.buffer, b_records.buffer, b_counter.buffer, b_media.buffer, b_map.buffer,
         primitive_order_.buffer});
    // The lattice binding uses a computed range instead of the whole buffer.
    ranges.push_back({b_lattices.buffer, 0, lattice_binding_range(packed)});
    ranges.push_back({b_lattice_cells.buffer, 0, VK_WHOLE_SIZE});
    write_descriptor_ranges(ctx, set, walk_tlas(), ranges);
    LidarPush push{};
    push.num_pulses = num_pulses;
    push.beam_samples = static_cast<std::int32_t>(beams.size());
    push.num_bins = num_bins;
    push.num_wavelengths = num_wavelengths;
    // The band count passed to the shader is at least 1.
    push.bands = std::max(num_bands_, 1);
    push.material_count = static_cast<std::int32_t>(materials_.size());
    push.direct_mode = direct_mode ? 1u : 0u;
    push.beam_half_angle = beam_half_angle_rad;
    push.pulse_energy = pulse_energy;
    push.sensor_area = sensor_area;
    push.range_resolution = range_resolution;
    push.min_range = min_range;
    push.max_range = max_range;
    push.medium_count = static_cast<std::int32_t>(optical_turbid_media_.size());
    push.scene_bottom = bounds_min_.z;
    push.scene_top = bounds_max_.z;
    // Invocations are rounded up to groups of 64. For example, 1000 pulses × 400 beam samples =
    // 400000 invocations, or 6250 groups, which are submitted in pieces of at most 4096 groups.
    submit_push_pieces(ctx, lidar_pipeline_, set, push, (invocations + 63) / 64, lidar_piece_groups);

    LidarResult result;
    result.num_bins = num_bins;
    if (direct_mode) {
        // 10. Records in pulse order, whatever order the device wrote them in.
        std::uint32_t count = 0;
        b_counter.download(&count, 4, 0);
        // The count is capped at num_pulses, so no more records are read than the buffer holds.
        const std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(num_pulses));
        std::vector<float> records(6 * n);
        if (n > 0) b_records.download(records.data(), records.size() * sizeof(float), 0);
        std::vector<std::size_t> order(n);
        for (std::size_t k = 0; k < n; ++k) order[k] = k;
        // Records are sorted by field 4, which becomes column 7 of each output row.
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return records[6 * a + 4] < records[6 * b + 4]; });
        result.points.resize(8 * n);
        for (std::size_t k = 0; k < n; ++k) {
            const float* r = &records[6 * order[k]];
            float* row_out = &result.points[8 * k];
            row_out[0] = r[0];
            row_out[1] = r[1];
            row_out[2] = r[2];
            row_out[3] = r[3];
            // In each 8-float row, columns 4 and 5 are fixed at 1 in direct mode.
            row_out[4] = 1.0f;
            row_out[5] = 1.0f;
            row_out[6] = r[5];
            row_out[7] = r[4];
        }
        result.num_returns = static_cast<std::int32_t>(n);
        return result;
    }

    // 11. Convolve with the pulse kernel and find the returns of each pulse,
    // reading the raw bins back a piece of pulses at a time.
    result.waveform.resize(waveform_values);
    const embree::PulseBins pulse_bins{num_bins, num_wavelengths, kernel, half_width};
    const embree::ReturnSearch search{max_returns_per_pulse, peak_threshold, range_resolution, min_range};
    const auto block_values = static_cast<std::size_t>(num_bins) * static_cast<std::size_t>(num_wavelengths);
    const auto w_count = static_cast<std::size_t>(num_wavelengths);
    // Each piece reads whole pulses, as many as fit in 2^20 values and never fewer than one. For
    // example, 2000 bins × 4 wavelengths = 8000 values per pulse gives 131 pulses per piece.
    const std::size_t piece_pulses = std::max<std::size_t>(1, waveform_piece_values / block_values);
    std::vector<float> raw(std::min(piece_pulses, units.size()) * block_values);
    std::vector<float> summed(static_cast<std::size_t>(num_bins));
    std::vector<std::int32_t> found;
    std::vector<float> rows;
    for (std::size_t first = 0; first < units.size(); first += piece_pulses) {
        const std::size_t count = std::min(piece_pulses, units.size() - first);
        // Only this piece's pulses are read, starting at the first pulse's block of bins.
        b_waveform.download(raw.data(), count * block_values * sizeof(float), first * block_values * sizeof(float));
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t p = first + k;
            const float* in = raw.data() + k * block_values;
            // The bins the beam rays reached: from the first to the last that holds a value.
            std::size_t first_value = 0;
            while (first_value < block_values && in[first_value] == 0.0f) ++first_value;
            std::size_t end_value = block_values;
            while (end_value > first_value && in[end_value - 1] == 0.0f) --end_value;
            // The zero trim turns into bin indices. For example, with 4 wavelengths and non-zero
            // values from 10 to 37, lo = 2 and hi = 10. An all-zero pulse gives lo = hi =
            // num_bins, an empty range.
            const auto lo = static_cast<std::int32_t>(first_value / w_count);
            const auto hi = end_value > first_value ? static_cast<std::int32_t>((end_value - 1) / w_count + 1) : lo;
            float* out = result.waveform.data() + p * block_values;
            // The convolved bins are written straight into this pulse's block of the result
            // waveform.
            embree::convolve_pulse(pulse_bins, in, lo, hi, out);
            const float3 o{pulse_origins[3 * p], pulse_origins[3 * p + 1], pulse_origins[3 * p + 2]};
            // summed and found are scratch reused across pulses. rows collects 8 floats per
            // return, which gives the return count below.
            embree::append_pulse_returns(pulse_bins, search, static_cast<std::int32_t>(p), o, units[p], out, lo, hi,
                                         summed, found, rows);
        }
        // Ctrl-C is checked once per piece of pulses.
        check_interrupt();
    }
    result.points.resize(rows.size());
    std::copy(rows.begin(), rows.end(), result.points.begin());
    result.num_returns = static_cast<std::int32_t>(rows.size() / 8);
    return result;
}

}  // namespace vora::vulkan
