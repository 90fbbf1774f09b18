// Microwave wavefront of a VulkanSceneManager: the host side of
// "microwave_wavefront.spv".

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "microwave/parameter_domain.h"
#include "process/request_checks.h"
#include "vulkan/push_pipeline.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Push-constant block read by the microwave shader; the pipeline's push range is sizeof this
// struct, so field order and widths must match the shader's layout.
struct MicrowavePush {
    std::uint32_t n_rays, pass_index, active_mode;
    std::int32_t max_depth, soil_count, vegetation_count, table_size;
    std::uint32_t zero0;
    std::int32_t tile_count;
    std::uint32_t groups_x;
    std::int32_t trunk_count;
    std::uint32_t first_group;
    float air_temperature, atmosphere_tau, tile_x, tile_y;
    float scene_bottom, scene_top;
    std::uint32_t zero2, zero3;
};
// Twenty 4-byte words: 16 fields before the two scene heights, then the heights and two zero
// words.
static_assert(sizeof(MicrowavePush) == 80);

constexpr std::uint32_t microwave_usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
// Shared by the pipeline layout and the per-call descriptor pool, so both must agree with the 20
// buffers written after the acceleration structure.
constexpr std::uint32_t microwave_bindings = 20;
// Values per trunk in trunk_dihedral_scattering, checked against its length times trunk_count.
constexpr std::uint64_t dihedral_table_values = 257 * 512;
// Per-ray state the passes keep between dispatches; slot 17 is sized at this many bytes per ray.
constexpr std::uint64_t ray_state_bytes = 160;
// Ray bounces per submit at most: 32,768 rays of 8 bounces, fewer rays of more.
constexpr std::uint64_t microwave_piece_bounces = 262144;

// Whether offset + the product of the extents stays within length.
bool table_fits(std::uint64_t offset, std::initializer_list<std::uint64_t> extents, std::uint64_t length) {
    // The product is built one extent at a time, refusing a factor once count exceeds length /
    // extent, so count * extent can never overflow 64 bits. A zero extent skips the test and makes
    // the product 0.
    std::uint64_t count = 1;
    for (const std::uint64_t extent : extents) {
        if (extent != 0 && count > length / extent) return false;
        count *= extent;
    }
    // Tests offset first so length - offset cannot wrap. Example: offset 10, extents {2, 3},
    // length 15 gives count 6 but only 5 values left, so false.
    return offset <= length && count <= length - offset;
}

// Each lut_info record (Mueller offset, n_cti, n_cts, n_dphi, cosine-CDF
// offset, azimuth-CDF offset, two unused words) either has no table (all
// three extents 0) or describes tables that lie inside mueller_lut,
// cosine_cdf and azimuth_cdf; the shader would take any other record for one
// without a table. The shader measures the tables in 32-bit lengths.
void check_lut_records(const std::vector<std::uint32_t>& lut_info, std::uint64_t mueller_values,
                       std::uint64_t cosine_values, std::uint64_t azimuth_values) {
    check_native_index(mueller_values, "Vulkan microwave mueller_lut");
    check_native_index(cosine_values, "Vulkan microwave cosine_cdf");
    check_native_index(azimuth_values, "Vulkan microwave azimuth_cdf");
    // Records are 8 words; the caller has already required lut_info to be exactly 8 words per
    // vegetation and trunk material.
    for (std::size_t r = 0; r + 8 <= lut_info.size(); r += 8) {
        const std::uint32_t* l = lut_info.data() + r;
        const std::uint64_t n_cti = l[1], n_cts = l[2], n_dphi = l[3];
        if (n_cti == 0 && n_cts == 0 && n_dphi == 0) continue;
        if (n_cti == 0 || n_cts == 0 || n_dphi == 0) {
            throw std::invalid_argument(
                "Vulkan microwave lut_info extents n_cti, n_cts and n_dphi must be all 0 (no table) or all positive");
        }
        // The Mueller table holds 16 values per (n_cti, n_cts, n_dphi) cell, the cosine CDF one
        // per (n_cti, n_cts) and the azimuth CDF one per full cell; words 0, 4 and 5 are their
        // start offsets.
        if (!table_fits(l[0], {n_cti, n_cts, n_dphi, 16}, mueller_values) ||
            !table_fits(l[4], {n_cti, n_cts}, cosine_values) ||
            !table_fits(l[5], {n_cti, n_cts, n_dphi}, azimuth_values)) {
            throw std::invalid_argument(
                "Vulkan microwave lut_info describes a table outside mueller_lut, cosine_cdf or azimuth_cdf");
        }
    }
}

}  // namespace

// Replaces any existing pipeline; the caller below creates it only when none exists yet.
void VulkanSceneManager::create_microwave_pipeline() {
    replace_pipeline(context_, microwave_pipeline_,
                     create_push_pipeline(context_, microwave_bindings, sizeof(MicrowavePush),
                                          shader_path("microwave_wavefront.spv"), "microwave"));
}

// Validates every input, packs per-primitive records and per-instance primitive offsets, and
// uploads everything to the microwave workspace slots. It then records three dependent passes per
// piece of 64-ray groups and reads back four floats per ray.
std::vector<float> VulkanSceneManager::run_microwave_wavefront(
    bool active_mode, int max_depth, float air_temperature, float atmosphere_tau, int soil_count,
    int vegetation_count, int trunk_count, int response_table_size, const std::vector<float>& origins,
    const std::vector<float>& directions, const std::vector<std::int32_t>& material_map,
    const std::vector<float>& passive_soil_table, const std::vector<float>& active_soil_table,
    const std::vector<float>& smooth_soil_table, const std::vector<float>& vegetation_parameters,
    const std::vector<float>& trunk_parameters, const std::vector<float>& trunk_response_table,
    const std::vector<float>& trunk_dihedral_scattering, const std::vector<float>& dihedral_ground_table,
    const std::vector<std::uint32_t>& lut_info, const std::vector<float>& mueller_lut,
    const std::vector<float>& cosine_cdf, const std::vector<float>& azimuth_cdf) {
    // 1-2. Checks.
    if (!is_built() || tlas_.handle == VK_NULL_HANDLE) {
        // Lets check_traced_geometry throw its own error first; if it returns, the generic message
        // follows.
        check_traced_geometry();
        throw std::runtime_error("Vulkan: build the scene before microwave transport");
    }
    if (max_depth < 1 || response_table_size < 2 || soil_count < 0 || vegetation_count < 0 || trunk_count < 0) {
        throw std::invalid_argument("Vulkan microwave wavefront received invalid dimensions");
    }
    // N rays of four floats each, with one direction row per origin row.
    if (origins.size() % 4 != 0 || origins.size() != directions.size()) {
        throw std::invalid_argument("Vulkan microwave origins and directions must have shape (N, 4)");
    }
    microwave::check_air_temperature(air_temperature);
    microwave::check_atmosphere_depth("atmosphere_tau", atmosphere_tau);
    const std::uint64_t n = origins.size() / 4;
    // No rays means no uploads, descriptor set or submit.
    if (n == 0) return {};
    // The ray count must fit the 32-bit n_rays push field.
    if (n > 0xFFFFFFFFull) throw std::invalid_argument("Vulkan microwave origins and directions must have shape (N, 4)");
    const auto r = static_cast<std::uint64_t>(response_table_size);
    // g rows of response per soil table. Example: r = 64, soil_count = 3 gives g = 192, so the
    // passive and active tables need 768 values and the smooth and ground tables 384.
    const std::uint64_t g = r * static_cast<std::uint64_t>(soil_count);
    if (passive_soil_table.size() != 4 * g || active_soil_table.size() != 4 * g ||
        smooth_soil_table.size() != 2 * g || dihedral_ground_table.size() != 2 * g) {
        throw std::invalid_argument("Vulkan microwave soil response tables have invalid sizes");
    }
    const auto v = static_cast<std::uint64_t>(vegetation_count);
    const auto t = static_cast<std::uint64_t>(trunk_count);
    if (vegetation_parameters.size() != 8 * v || trunk_parameters.size() != 8 * t ||
        trunk_response_table.size() != 4 * r * t || trunk_dihedral_scattering.size() != dihedral_table_values * t ||
        lut_info.size() != 8 * (v + t)) {
        throw std::invalid_argument("Vulkan microwave vegetation/trunk data has invalid sizes");
    }
    // Vegetation records as the OptiX rows: a passive layer emits at its temperature.
    for (std::uint64_t record = 0; record < v; ++record) {
        microwave::check_vegetation_domain("vegetation_parameters record " + std::to_string(record),
                                           vegetation_parameters.data() + 8 * record, !active_mode);
    }
    check_lut_records(lut_info, mueller_lut.size(), cosine_cdf.size(), azimuth_cdf.size());
    // Every scene material maps to a microwave material or to -1 (none); the
    // shader would take any other value for air.
    const std::int64_t microwave_materials = static_cast<std::int64_t>(soil_count) + vegetation_count + trunk_count;
    for (const std::int32_t m : material_map) {
        if (m < -1 || m >= microwave_materials) {
            throw std::invalid_argument(
                "Vulkan microwave material map entries must be -1 or a microwave material index below "
                "soil_count + vegetation_count + trunk_count");
        }
    }

    // 3-4. Primitive records and instance offsets.
    const std::vector<backend::PrimitiveGeometry> geometry = primitive_geometry();
    std::vector<float> records;
    records.reserve(8 * geometry.size());
    for (const backend::PrimitiveGeometry& p : geometry) {
        // Every primitive's scene material must index the map, so the shader never reads past it.
        if (p.material_id < 0 || static_cast<std::size_t>(p.material_id) >= material_map.size()) {
            throw std::invalid_argument("Vulkan microwave material map does not cover scene materials");
        }
        float material = 0.0f;
        // The integer id is stored by its bit pattern in a float slot rather than converted, so
        // large ids survive exactly.
        std::memcpy(&material, &p.material_id, sizeof(material));
        records.insert(records.end(), {p.normal.x, p.normal.y, p.normal.z, 0.0f, material, 0.0f, 0.0f, 0.0f});
    }
    // Each instance's first primitive in a running triangle count. Example: instances of meshes
    // with 10, 4 and 10 triangles get offsets 0, 10 and 14.
    std::vector<std::int32_t> offsets;
    std::int32_t running = 0;
    for (const SceneInstance& instance : instances_) {
        offsets.push_back(running);
        running += static_cast<std::int32_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)]->indices.size());
    }

    // 5-6. Workspace.
    VulkanContext& ctx = context_;
    auto& slot = microwave_workspace_;
    const float zero = 0.0f;
    Buffer& b_origins = upload_workspace_slot(ctx, slot[0], origins, zero, 1, 0);
    Buffer& b_directions = upload_workspace_slot(ctx, slot[1], directions, zero, 1, 0);
    Buffer& b_records = upload_workspace_slot(ctx, slot[2], records, zero, 8, 0);
    Buffer& b_offsets = upload_workspace_slot(ctx, slot[3], offsets, 0, 1, 0);
    // The map is padded with -1, the value the checks above accept as no microwave material; float
    // tables use 0.
    Buffer& b_map = upload_workspace_slot(ctx, slot[4], material_map, std::int32_t{-1}, 1, 0);
    Buffer& b_passive = upload_workspace_slot(ctx, slot[5], passive_soil_table, zero, 1, 0);
    Buffer& b_active = upload_workspace_slot(ctx, slot[6], active_soil_table, zero, 1, 0);
    Buffer& b_smooth = upload_workspace_slot(ctx, slot[7], smooth_soil_table, zero, 1, 0);
    Buffer& b_vegetation = upload_workspace_slot(ctx, slot[8], vegetation_parameters, zero, 8, 0);
    Buffer& b_lut_info = upload_workspace_slot(ctx, slot[9], lut_info, 0u, 8, 0);
    Buffer& b_mueller = upload_workspace_slot(ctx, slot[10], mueller_lut, zero, 1, 0);
    Buffer& b_cosine = upload_workspace_slot(ctx, slot[11], cosine_cdf, zero, 1, 0);
    Buffer& b_azimuth = upload_workspace_slot(ctx, slot[12], azimuth_cdf, zero, 1, 0);
    Buffer& b_trunk_response = upload_workspace_slot(ctx, slot[13], trunk_response_table, zero, 1, 0);
    Buffer& b_trunks = upload_workspace_slot(ctx, slot[14], trunk_parameters, zero, 8, 0);
    Buffer& b_dihedral = upload_workspace_slot(ctx, slot[15], trunk_dihedral_scattering, zero, 1, 0);
    Buffer& b_ground = upload_workspace_slot(ctx, slot[16], dihedral_ground_table, zero, 1, 0);
    // State and result buffers are only sized, not uploaded: 160 bytes of state and 16 bytes of
    // result per ray.
    Buffer& b_state = ensure_buffer_capacity(ctx, microwave_usage, slot[17], ray_state_bytes * n, 0);
    Buffer& b_result = ensure_buffer_capacity(ctx, microwave_usage, slot[18], 16 * n, 0);

    // 7-9. Three passes in one submit per piece of rays.
    if (microwave_pipeline_.pipeline == VK_NULL_HANDLE) create_microwave_pipeline();
    // Pool and set live for this call only; the set is written once and reused by every piece.
    CallDescriptorPool pool(ctx, {true, microwave_bindings, 0}, "microwave");
    const VkDescriptorSet set = pool.allocate(microwave_pipeline_.set_layout, "microwave");
    write_descriptor_set(ctx, set, &tlas_.handle,
                         {b_origins.buffer, b_directions.buffer, b_records.buffer, b_offsets.buffer, b_map.buffer,
                          b_passive.buffer, b_active.buffer, b_smooth.buffer, b_vegetation.buffer, b_lut_info.buffer,
                          b_mueller.buffer, b_cosine.buffer, b_azimuth.buffer, b_trunk_response.buffer,
                          b_trunks.buffer, b_dihedral.buffer, b_ground.buffer, b_state.buffer, b_result.buffer,
                          primitive_order_.buffer});
    // Value-initialised, so zero2, zero3 and pass-specific fields start at 0.
    MicrowavePush push{};
    push.n_rays = static_cast<std::uint32_t>(n);
    push.active_mode = active_mode ? 1u : 0u;
    push.max_depth = max_depth;
    push.soil_count = soil_count;
    push.vegetation_count = vegetation_count;
    push.table_size = response_table_size;
    // A negative repetition count is sent as 0 tiles.
    push.tile_count = std::max(repetitive_count_, 0);
    push.trunk_count = trunk_count;
    push.air_temperature = air_temperature;
    push.atmosphere_tau = atmosphere_tau;
    push.tile_x = repetitive_scene_x_size_;
    push.tile_y = repetitive_scene_y_size_;
    push.scene_bottom = bounds_min_.z;
    push.scene_top = bounds_max_.z;
    const ComputePipeline& row = microwave_pipeline_;
    const std::uint64_t piece_groups =
        std::max<std::uint64_t>(1, microwave_piece_bounces / (64 * static_cast<std::uint64_t>(max_depth)));
    // (n + 63) / 64 groups cover all rays; n = 100 gives 2 groups, the last partly empty.
    submit_in_pieces(ctx, (n + 63) / 64, piece_groups, [&](VkCommandBuffer cb, std::uint32_t first, DispatchGrid grid) {
        // The captured push is changed per piece, which is sound because vkCmdPushConstants copies
        // the bytes when the command is recorded.
        push.first_group = first;
        push.groups_x = grid.x;
        bind_compute(ctx, cb, row.pipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, row.pipeline_layout, 0, 1, &set, 0, nullptr);
        // The passes run in order; each barrier makes one pass's shader writes visible to the next
        // pass's reads.
        for (std::uint32_t pass = 0; pass < 3; ++pass) {
            push.pass_index = pass;
            push.zero0 = 0;
            vkCmdPushConstants(cb, row.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
            vkCmdDispatch(cb, grid.x, grid.y, 1);
            VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                                 &barrier, 0, nullptr, 0, nullptr);
        }
        // Makes the final writes visible to the host before the download below.
        record_host_read_barrier(cb);
    });

    // 10. Read back.
    std::vector<float> result(4 * n);
    // Four floats per ray, matching result's 4 * n length.
    b_result.download(result.data(), 16 * n, 0);
    return result;
}

}  // namespace vora::vulkan
