// Turbid leaf reverse transport of a VulkanSceneManager from host sample
// arrays: the host side of "turbid_leaf_rrt.spv".

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "vulkan/packed_scene_arrays.h"
#include "vulkan/push_pipeline.h"
#include "vulkan/turbid_shader_digests.h"
#include "vulkan/turbid_verified_spirv.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

struct LeafTransportPush {
    std::uint32_t samples;
    std::int32_t bands, rays, max_depth;
    std::uint32_t media_rows, material_count, table_count, has_table;
    float sun_x, sun_y, sun_z;
    std::uint32_t groups_x, thermal, seed;
};
static_assert(sizeof(LeafTransportPush) == 56);

constexpr std::uint32_t leaf_storage_bindings = 31;
constexpr int max_leaf_bands = 32;
constexpr std::uint64_t leaf_workgroup = 64;
constexpr float default_primitive_emissivity = 0.98f;
constexpr float unset_primitive_value = -1.0f;
const char* const leaf_row = "turbid leaf rrt";

void refuse_unless(bool condition, const char* message) {
    if (!condition) throw std::invalid_argument(message);
}

// Sample positions or normals as float4 with w = 0.
std::vector<float> as_float4(const std::vector<float>& xyz) {
    std::vector<float> out(xyz.size() / 3 * 4, 0.0f);
    for (std::size_t i = 0; i < xyz.size() / 3; ++i) std::copy_n(&xyz[3 * i], 3, &out[4 * i]);
    return out;
}

// The scene arrays of the transport: every instance record carries its
// primitive offset; a mesh without normals carries zero normals, so the
// shader falls back to the geometric normal as the CPU does.
PackedSceneArrays pack_leaf_scene(const VulkanSceneManager& scene) {
    PackedSceneArrays packed = pack_scene_arrays(scene, nullptr, nullptr);
    packed.normals.clear();
    for (std::size_t i = 0; i < scene.meshes().size(); ++i) {
        const VulkanSceneManager::Mesh& mesh = *scene.meshes()[i];
        packed.meshes[i].normal_offset = static_cast<std::uint32_t>(packed.normals.size() / 4);
        if (mesh.normals.empty()) {
            packed.normals.resize(packed.normals.size() + 4 * mesh.vertices.size(), 0.0f);
        } else {
            for (const float3& n : mesh.normals) packed.normals.insert(packed.normals.end(), {n.x, n.y, n.z, 0.0f});
        }
    }
    for (std::size_t i = 0; i < packed.instances.size(); ++i) {
        packed.instances[i].reserved[0] = packed.instance_primitive_offsets[i];
    }
    // Without spectral parameters every material reads its scalars.
    if (packed.spectral_params.empty()) {
        for (DeviceMaterialRecord& material : packed.materials) material.spectral_offset = -1;
    }
    return packed;
}

}  // namespace

void VulkanSceneManager::create_turbid_leaf_rrt_pipeline() {
    ComputePipeline pipeline;
    try {
        create_pipeline_layout(context_, {true, leaf_storage_bindings, sizeof(LeafTransportPush)}, leaf_row, pipeline);
        const std::vector<std::uint32_t> words = backend::read_verified_turbid_spirv(
            shader_path("turbid_leaf_rrt.spv"), "turbid_leaf_rrt", backend::turbid_leaf_rrt_digest);
        pipeline.pipeline = create_compute_pipeline(context_, pipeline.pipeline_layout, words, "main", leaf_row);
    } catch (...) {
        destroy_pipeline(context_, pipeline);
        throw;
    }
    turbid_leaf_rrt_pipeline_ = pipeline;
}

TurbidLeafRRTResult VulkanSceneManager::run_turbid_leaf_rrt_gpu(
    const std::vector<float>& positions, const std::vector<float>& normals,
    const std::vector<std::int32_t>& medium_ids, const std::vector<std::int32_t>& instance_ids,
    const std::vector<std::int32_t>& active_offsets, const std::vector<std::int32_t>& active_medium_ids,
    const std::vector<std::int32_t>& active_instance_ids, int n_bands, int rays_per_sample, int max_depth,
    const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
    const std::vector<float>& sky_directional_table, const std::vector<float>& medium_reflectance,
    const std::vector<float>& medium_back_reflectance, const std::vector<float>& medium_transmittance,
    bool thermal_mode, const std::vector<float>& instance_lw_radiance, const std::vector<float>& instance_emissivity,
    float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    // 1. Checks.
    if (!built_ || tlas_.handle == VK_NULL_HANDLE) {
        throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    }
    refuse_unless(n_bands >= 1 && n_bands <= max_leaf_bands, "Vulkan turbid leaf RRT supports 1 to 32 bands");
    refuse_unless(rays_per_sample >= 1, "Vulkan turbid leaf RRT rays_per_sample must be positive");
    refuse_unless(max_depth >= 1, "Vulkan turbid leaf RRT max_depth must be positive");
    const std::uint64_t n = medium_ids.size();
    refuse_unless(positions.size() == 3 * n && normals.size() == 3 * n && instance_ids.size() == n,
                  "Vulkan turbid leaf RRT sample arrays have inconsistent shapes");
    TurbidLeafRRTResult result;
    if (n == 0) return result;
    refuse_unless(active_offsets.size() == n + 1, "Vulkan turbid leaf RRT active_offsets must have [n_samples + 1]");
    refuse_unless(active_medium_ids.size() == active_instance_ids.size(),
                  "Vulkan turbid leaf RRT active medium/instance id arrays must match");
    const auto bands = static_cast<std::uint64_t>(n_bands);
    refuse_unless(medium_reflectance.size() % bands == 0 &&
                      medium_back_reflectance.size() == medium_reflectance.size() &&
                      medium_transmittance.size() == medium_reflectance.size(),
                  "Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    refuse_unless(sun_irradiance.size() == bands && sky_diffuse_radiance.size() == bands,
                  "Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
    const std::uint64_t n_instances = instances_.size();
    refuse_unless(instance_lw_radiance.empty() || instance_lw_radiance.size() == n_instances,
                  "Vulkan turbid leaf RRT instance_lw_radiance must have [num_instances]");
    refuse_unless(instance_emissivity.empty() || instance_emissivity.size() == n_instances,
                  "Vulkan turbid leaf RRT instance_emissivity must have [num_instances]");
    refuse_unless(sky_directional_table.empty() || sky_directional_table.size() == bands * 512,
                  "Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
    const float norm = std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    refuse_unless(norm > 0.0f, "Vulkan turbid leaf RRT sun direction must be non-zero");
    // One thread per ray, band and sample, numbered in 32 bits.
    const std::uint64_t threads = static_cast<std::uint64_t>(rays_per_sample) * n * bands;
    refuse_unless(threads < (std::uint64_t{1} << 32),
                  "Vulkan turbid leaf RRT rays_per_sample * n_samples * n_bands must be below 2^32");

    // 2-3. Zeroed results and packed inputs.
    const std::uint64_t values = n * bands;
    result.top.assign(values, 0.0f);
    result.bottom.assign(values, 0.0f);
    result.direct_top.assign(values, 0.0f);
    result.direct_bottom.assign(values, 0.0f);
    result.p_sun.assign(n, 0.0f);
    const PackedSceneArrays scene = pack_leaf_scene(*this);
    const std::vector<OpticalTurbidMediumData> media =
        scene.media.empty() ? std::vector<OpticalTurbidMediumData>(1) : scene.media;
    const std::uint64_t prims = std::max<std::uint64_t>(scene.primitive_count, 1);
    // Primitives without a set value read as absent (negative), as the CPU
    // reads its shorter tables.
    std::vector<float> temperatures = primitive_temperatures_;
    temperatures.resize(prims, unset_primitive_value);
    std::vector<float> emissivities = primitive_emissivities_;
    emissivities.resize(prims, unset_primitive_value);
    // Without per-instance arrays the thermal walk uses the CPU defaults.
    const std::uint64_t instance_rows = std::max<std::uint64_t>(n_instances, 1);
    const std::vector<float> lw =
        instance_lw_radiance.empty() ? std::vector<float>(instance_rows, 0.0f) : instance_lw_radiance;
    const std::vector<float> eps = instance_emissivity.empty()
                                       ? std::vector<float>(instance_rows, default_primitive_emissivity)
                                       : instance_emissivity;

    // 4. Workspace slots, in binding order from binding 1.
    if (!turbid_leaf_rrt_workspace_) turbid_leaf_rrt_workspace_ = std::make_unique<TurbidLeafRRTWorkspace>();
    auto& slot = turbid_leaf_rrt_workspace_->slots;
    VulkanContext& ctx = context_;
    const float zero = 0.0f;
    const std::int32_t unmapped = -1;
    const std::vector<float> outputs(values, 0.0f);
    const std::vector<float> sunlit(n, 0.0f);
    std::vector<Buffer*> bound = {
        &upload_workspace_slot(ctx, slot[0], scene.vertices, zero),
        &upload_workspace_slot(ctx, slot[1], scene.normals, zero),
        &upload_workspace_slot(ctx, slot[2], scene.triangles, 0u),
        &upload_workspace_slot(ctx, slot[3], scene.meshes, DeviceMeshRecord{}),
        &upload_workspace_slot(ctx, slot[4], scene.instances, DeviceInstanceRecord{}),
        &upload_workspace_slot(ctx, slot[5], scene.materials, DeviceMaterialRecord{}),
        &upload_workspace_slot(ctx, slot[6], scene.spectral_params, zero),
        &upload_workspace_slot(ctx, slot[7], media, OpticalTurbidMediumData{}),
        &upload_workspace_slot(ctx, slot[8], scene.material_medium_ids, unmapped),
        &upload_workspace_slot(ctx, slot[9], as_float4(positions), zero),
        &upload_workspace_slot(ctx, slot[10], as_float4(normals), zero),
        &upload_workspace_slot(ctx, slot[11], medium_ids, 0),
        &upload_workspace_slot(ctx, slot[12], instance_ids, 0),
        &upload_workspace_slot(ctx, slot[13], active_offsets, 0),
        &upload_workspace_slot(ctx, slot[14], active_medium_ids, 0),
        &upload_workspace_slot(ctx, slot[15], active_instance_ids, 0),
        &upload_workspace_slot(ctx, slot[16], medium_reflectance, zero),
        &upload_workspace_slot(ctx, slot[17], medium_back_reflectance, zero),
        &upload_workspace_slot(ctx, slot[18], medium_transmittance, zero),
        &upload_workspace_slot(ctx, slot[19], sun_irradiance, zero),
        &upload_workspace_slot(ctx, slot[20], sky_diffuse_radiance, zero),
        &upload_workspace_slot(ctx, slot[21], sky_directional_table, zero),
        &upload_workspace_slot(ctx, slot[26], outputs, zero),
        &upload_workspace_slot(ctx, slot[27], outputs, zero),
        &upload_workspace_slot(ctx, slot[28], outputs, zero),
        &upload_workspace_slot(ctx, slot[29], outputs, zero),
        &upload_workspace_slot(ctx, slot[30], sunlit, zero),
        &upload_workspace_slot(ctx, slot[22], lw, zero),
        &upload_workspace_slot(ctx, slot[23], eps, zero),
        &upload_workspace_slot(ctx, slot[24], temperatures, zero),
        &upload_workspace_slot(ctx, slot[25], emissivities, zero),
    };
    // Exact ranges: the shader sizes its tables by their lengths.
    const std::uint64_t bytes[] = {
        4 * std::max<std::size_t>(scene.vertices.size(), 1), 4 * std::max<std::size_t>(scene.normals.size(), 1),
        4 * std::max<std::size_t>(scene.triangles.size(), 1),
        sizeof(DeviceMeshRecord) * std::max<std::size_t>(scene.meshes.size(), 1),
        sizeof(DeviceInstanceRecord) * std::max<std::size_t>(scene.instances.size(), 1),
        sizeof(DeviceMaterialRecord) * std::max<std::size_t>(scene.materials.size(), 1),
        4 * std::max<std::size_t>(scene.spectral_params.size(), 1), sizeof(OpticalTurbidMediumData) * media.size(),
        4 * std::max<std::size_t>(scene.material_medium_ids.size(), 1)};
    std::vector<VkDescriptorBufferInfo> ranges;
    for (std::size_t i = 0; i < bound.size(); ++i) {
        ranges.push_back({bound[i]->buffer, 0, i < std::size(bytes) ? bytes[i] : VK_WHOLE_SIZE});
    }
    // Instance and primitive tables are indexed by their scene counts.
    for (std::size_t i = bound.size() - 4; i < bound.size(); ++i) {
        const std::uint64_t count = i < bound.size() - 2 ? instance_rows : prims;
        ranges[i].range = 4 * count;
    }

    // 5-6. Pipeline, set, push block and one dispatch.
    if (turbid_leaf_rrt_pipeline_.pipeline == VK_NULL_HANDLE) create_turbid_leaf_rrt_pipeline();
    CallDescriptorPool pool(ctx, {true, leaf_storage_bindings, 0}, leaf_row);
    const VkDescriptorSet set = pool.allocate(turbid_leaf_rrt_pipeline_.set_layout, leaf_row);
    write_descriptor_ranges(ctx, set, &tlas_.handle, ranges);
    const DispatchGrid grid = dispatch_grid((threads + leaf_workgroup - 1) / leaf_workgroup);
    LeafTransportPush push{};
    push.samples = static_cast<std::uint32_t>(n);
    push.bands = n_bands;
    push.rays = rays_per_sample;
    push.max_depth = max_depth;
    push.media_rows = static_cast<std::uint32_t>(medium_reflectance.size() / bands);
    push.material_count = static_cast<std::uint32_t>(scene.materials.size());
    push.table_count = static_cast<std::uint32_t>(sky_directional_table.size());
    push.has_table = sky_directional_table.empty() ? 0u : 1u;
    push.sun_x = sun_dir_x / norm;
    push.sun_y = sun_dir_y / norm;
    push.sun_z = sun_dir_z / norm;
    push.groups_x = grid.x;
    push.thermal = thermal_mode ? 1u : 0u;
    push.seed = 0;
    submit_push_dispatch(ctx, turbid_leaf_rrt_pipeline_, set, &push, sizeof(push), grid);

    // 7. Read back.
    slot[26]->download(result.top.data(), 4 * values, 0);
    slot[27]->download(result.bottom.data(), 4 * values, 0);
    slot[28]->download(result.direct_top.data(), 4 * values, 0);
    slot[29]->download(result.direct_bottom.data(), 4 * values, 0);
    slot[30]->download(result.p_sun.data(), 4 * n, 0);
    return result;
}

}  // namespace vora::vulkan
