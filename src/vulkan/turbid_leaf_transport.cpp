// Turbid leaf reverse transport of a VulkanSceneManager: the host side of
// "turbid_leaf_rrt.spv" from host sample arrays or from a resident domain,
// whose per-sample inputs the radiation-assemble kernel unpacks first.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "vulkan/packed_scene_arrays.h"
#include "vulkan/push_pipeline.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Fifteen 4-byte fields in the order the shader reads them. leaf_push leaves groups_x and
// first_group at zero.
struct LeafTransportPush {
    std::uint32_t samples;
    std::int32_t bands, rays, max_depth;
    std::uint32_t media_rows, material_count, table_count, has_table;
    float sun_x, sun_y, sun_z;
    std::uint32_t groups_x, thermal, seed, first_group;
};
static_assert(sizeof(LeafTransportPush) == 60);

// The ranges built below come to 34 in both entry points: 9 scene, 7 per-sample inputs, 6
// optics/sun/sky, 5 outputs, 4 thermal tables, primitive order and 2 lattice tables. The TLAS is
// written separately through walk_tlas.
constexpr std::uint32_t leaf_storage_bindings = 34;
// Both entry points reject band counts outside 1 to 32.
constexpr int max_leaf_bands = 32;
// Threads per workgroup; the transport runs ceil(threads / 64) groups.
constexpr std::uint64_t leaf_workgroup = 64;
// Workgroups of ray pairs per submit.
constexpr std::uint64_t leaf_piece_groups = 1024;
// Fallback instance emissivity used when the host path receives no emissivity array.
constexpr float default_primitive_emissivity = 0.98f;
// Marks a primitive with no set temperature or emissivity.
constexpr float unset_primitive_value = -1.0f;
const char* const leaf_row = "turbid leaf rrt";

// Caller input errors raise invalid_argument, while Vulkan and scene-state errors raise
// runtime_error.
void refuse_unless(bool condition, const char* message) {
    if (!condition) throw std::invalid_argument(message);
}

// Sample positions or normals as float4 with w = 0.
std::vector<float> as_float4(const std::vector<float>& xyz) {
    // Integer division drops a trailing partial triple; for example, 7 floats give 2 points and 8
    // output floats.
    std::vector<float> out(xyz.size() / 3 * 4, 0.0f);
    for (std::size_t i = 0; i < xyz.size() / 3; ++i) std::copy_n(&xyz[3 * i], 3, &out[4 * i]);
    return out;
}

// The scene arrays of the transport: every instance record carries its
// primitive offset; a mesh without normals carries zero normals, so the
// shader falls back to the geometric normal as the CPU does.
PackedSceneArrays pack_leaf_scene(const VulkanSceneManager& scene) {
    PackedSceneArrays packed = pack_scene_arrays(scene, nullptr, nullptr);
    // The transport's shader counts the media by their binding: no majorant behind them.
    packed.media.resize(scene.optical_turbid_media().size());
    packed.normals.clear();
    for (std::size_t i = 0; i < scene.meshes().size(); ++i) {
        const VulkanSceneManager::Mesh& mesh = *scene.meshes()[i];
        // Offsets are counted in float4 units; after a first mesh of 10 vertices, the next mesh
        // starts at 10.
        packed.meshes[i].normal_offset = static_cast<std::uint32_t>(packed.normals.size() / 4);
        if (mesh.normals.empty()) {
            // A mesh without normals gets one zero float4 per vertex, which keeps the offsets of
            // later meshes aligned with vertex counts.
            packed.normals.resize(packed.normals.size() + 4 * mesh.vertices.size(), 0.0f);
        } else {
            for (const float3& n : mesh.normals) packed.normals.insert(packed.normals.end(), {n.x, n.y, n.z, 0.0f});
        }
    }
    for (std::size_t i = 0; i < packed.instances.size(); ++i) {
        // The instance record's reserved field is reused to hold that instance's primitive offset.
        packed.instances[i].reserved = packed.instance_primitive_offsets[i];
    }
    // Without spectral parameters every material reads its scalars.
    if (packed.spectral_params.empty()) {
        for (DeviceMaterialRecord& material : packed.materials) material.spectral_offset = -1;
    }
    return packed;
}

// Floats into a leaf slot; an empty vector uploads one zero.
template <typename Grow>
Buffer& upload_floats(Grow& grow, BufferSlot& slot, const std::vector<float>& values) {
    const float zero = 0.0f;
    // A slot always receives at least one float, so a binding is never zero-sized.
    const std::uint64_t count = std::max<std::size_t>(values.size(), 1);
    Buffer& buffer = grow(slot, 4 * count);
    buffer.upload(values.empty() ? &zero : values.data(), 4 * count, 0);
    return buffer;
}

// The scene side of both entry points: packed arrays (bindings 1-7), media
// (8), material-to-medium map (9) and the manager's primitive tables.
struct LeafSceneTables {
    PackedSceneArrays scene;
    std::vector<OpticalTurbidMediumData> media;
    std::vector<float> temperatures;
    std::vector<float> emissivities;

    explicit LeafSceneTables(const VulkanSceneManager& manager) : scene(pack_leaf_scene(manager)) {
        // At least one medium row is bound, so an empty media list still gives the shader a
        // default-constructed row.
        media = scene.media.empty() ? std::vector<OpticalTurbidMediumData>(1) : scene.media;
        // Primitives without a set value read as absent (negative), as the
        // CPU reads its shorter tables.
        temperatures = manager.primitive_temperatures();
        // Pads with -1 or truncates to primitive_rows(); for example, 3 set values in a
        // 5-primitive scene give {t0, t1, t2, -1, -1}.
        temperatures.resize(primitive_rows(), unset_primitive_value);
        emissivities = manager.primitive_emissivities();
        emissivities.resize(primitive_rows(), unset_primitive_value);
    }
    // At least one row, so the tables stay non-empty in a scene with no primitives.
    std::uint64_t primitive_rows() const { return std::max<std::uint64_t>(scene.primitive_count, 1); }

    // Uploads slots 0-8; the ranges are exact, the shader sizes its tables by them.
    template <typename Grow>
    std::vector<VkDescriptorBufferInfo> upload_scene(VulkanContext&, std::array<BufferSlot, 33>& slot,
                                                     Grow& grow) const {
        std::vector<VkDescriptorBufferInfo> ranges;
        const auto put = [&](BufferSlot& target, const auto& values, const auto& placeholder) {
            using T = std::decay_t<decltype(placeholder)>;
            const std::uint64_t count = std::max<std::size_t>(values.size(), 1);
            Buffer& buffer = grow(target, sizeof(T) * count);
            // An empty vector uploads a single placeholder element and binds a one-element range.
            if (values.empty()) {
                buffer.upload(&placeholder, sizeof(T), 0);
            } else {
                buffer.upload(values.data(), sizeof(T) * count, 0);
            }
            ranges.push_back({buffer.buffer, 0, sizeof(T) * count});
        };
        put(slot[0], scene.vertices, 0.0f);
        put(slot[1], scene.normals, 0.0f);
        put(slot[2], scene.triangles, 0u);
        put(slot[3], scene.meshes, DeviceMeshRecord{});
        put(slot[4], scene.instances, DeviceInstanceRecord{});
        put(slot[5], scene.materials, DeviceMaterialRecord{});
        put(slot[6], scene.spectral_params, 0.0f);
        put(slot[7], media, OpticalTurbidMediumData{});
        put(slot[8], scene.material_medium_ids, std::int32_t{-1});
        return ranges;
    }

    // Uploads the voxel lattices and their cell table into slots 31-32: the
    // ranges of the bindings after the primitive order.
    template <typename Grow>
    void upload_lattices(std::array<BufferSlot, 33>& slot, Grow& grow,
                         std::vector<VkDescriptorBufferInfo>& ranges) const {
        const auto put = [&](BufferSlot& target, const auto& values, const auto& placeholder) {
            using T = std::decay_t<decltype(placeholder)>;
            const std::uint64_t count = std::max<std::size_t>(values.size(), 1);
            Buffer& buffer = grow(target, sizeof(T) * count);
            buffer.upload(values.empty() ? &placeholder : values.data(), sizeof(T) * count, 0);
            ranges.push_back({buffer.buffer, 0, sizeof(T) * count});
        };
        put(slot[31], scene.lattices, embree::TurbidLattice{});
        put(slot[32], scene.lattice_cells, std::int32_t{-1});
    }
};

// Narrows counts to 32 bits. has_table is set exactly when the directional sky table is non-empty,
// and table_count carries its float count.
LeafTransportPush leaf_push(std::uint64_t samples, int bands, int rays, int max_depth, std::uint64_t media_rows,
                            std::uint64_t materials, std::uint64_t table_floats, const float sun[3], bool thermal,
                            std::uint32_t seed) {
    LeafTransportPush push{};
    push.samples = static_cast<std::uint32_t>(samples);
    push.bands = bands;
    push.rays = rays;
    push.max_depth = max_depth;
    push.media_rows = static_cast<std::uint32_t>(media_rows);
    push.material_count = static_cast<std::uint32_t>(materials);
    push.table_count = static_cast<std::uint32_t>(table_floats);
    // A table_floats of zero tells the shader to skip the directional sky table.
    push.has_table = table_floats > 0 ? 1u : 0u;
    push.sun_x = sun[0];
    push.sun_y = sun[1];
    push.sun_z = sun[2];
    push.thermal = thermal ? 1u : 0u;
    push.seed = seed;
    return push;
}

}  // namespace

// Builds the pipeline with the TLAS flag, 34 storage bindings and a 60-byte push range.
void VulkanSceneManager::create_turbid_leaf_rrt_pipeline() {
    replace_pipeline(context_, turbid_leaf_rrt_pipeline_,
                     create_pipeline_row(context_, {true, leaf_storage_bindings, sizeof(LeafTransportPush)},
                                         shader_path("turbid_leaf_rrt.spv"), leaf_row));
}

// Host-array wrapper: an empty sample set returns an empty result. Otherwise it downloads n ×
// n_bands floats for each of the four totals and n floats of sun fraction.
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
    TurbidLeafRRTResult result;
    const std::optional<TurbidLeafRRTResidentResult> out = run_turbid_leaf_rrt_gpu_impl(
        {positions, normals, medium_ids, instance_ids, active_offsets, active_medium_ids, active_instance_ids, n_bands,
         rays_per_sample, max_depth, sun_irradiance, sky_diffuse_radiance, sky_directional_table, medium_reflectance,
         medium_back_reflectance, medium_transmittance, thermal_mode, instance_lw_radiance, instance_emissivity,
         sun_dir_x, sun_dir_y, sun_dir_z},
        TurbidLeafDeviceSources{});
    if (!out) return result;
    // 7. Read back.
    const std::uint64_t n = medium_ids.size();
    // For example, 1,000 samples with 8 bands give 8,000 floats, or 32,000 bytes, per output.
    const std::uint64_t values = n * static_cast<std::uint64_t>(n_bands);
    result.top.resize(values);
    result.bottom.resize(values);
    result.direct_top.resize(values);
    result.direct_bottom.resize(values);
    result.p_sun.resize(n);
    out->total_top.download(result.top.data(), 4 * values, 0);
    out->total_bottom.download(result.bottom.data(), 4 * values, 0);
    out->direct_top.download(result.direct_top.data(), 4 * values, 0);
    out->direct_bottom.download(result.direct_bottom.data(), 4 * values, 0);
    out->p_sun.download(result.p_sun.data(), 4 * n, 0);
    return result;
}

// Order: validate inputs, pack the scene, upload into the persistent leaf workspace, allocate a
// per-call descriptor set, then submit the transport in pieces. The returned result names the
// output slots.
std::optional<TurbidLeafRRTResidentResult> VulkanSceneManager::run_turbid_leaf_rrt_gpu_impl(
    const TurbidLeafHostInputs& in, const TurbidLeafDeviceSources& sources) {
    // 1. Checks.
    if (!is_built() || tlas_.handle == VK_NULL_HANDLE) {
        check_traced_geometry();
        throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    }
    refuse_unless(in.n_bands >= 1 && in.n_bands <= max_leaf_bands, "Vulkan turbid leaf RRT supports 1 to 32 bands");
    refuse_unless(in.rays_per_sample >= 1, "Vulkan turbid leaf RRT rays_per_sample must be positive");
    refuse_unless(in.max_depth >= 1, "Vulkan turbid leaf RRT max_depth must be positive");
    const std::uint64_t n = in.medium_ids.size();
    refuse_unless(in.positions.size() == 3 * n && in.normals.size() == 3 * n && in.instance_ids.size() == n,
                  "Vulkan turbid leaf RRT sample arrays have inconsistent shapes");
    // Zero samples return nullopt before the active-list checks, so empty active arrays are
    // accepted then.
    if (n == 0) return std::nullopt;
    refuse_unless(in.active_offsets.size() == n + 1, "Vulkan turbid leaf RRT active_offsets must have [n_samples + 1]");
    refuse_unless(in.active_medium_ids.size() == in.active_instance_ids.size(),
                  "Vulkan turbid leaf RRT active medium/instance id arrays must match");
    const auto bands = static_cast<std::uint64_t>(in.n_bands);
    // The media count comes from the reflectance length; for example, 12 floats with 4 bands give
    // 3 media rows.
    refuse_unless(in.medium_reflectance.size() % bands == 0 &&
                      in.medium_back_reflectance.size() == in.medium_reflectance.size() &&
                      in.medium_transmittance.size() == in.medium_reflectance.size(),
                  "Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    refuse_unless(in.sun_irradiance.size() == bands && in.sky_diffuse_radiance.size() == bands,
                  "Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
    const std::uint64_t n_instances = instances_.size();
    refuse_unless(in.instance_lw_radiance.empty() || in.instance_lw_radiance.size() == n_instances,
                  "Vulkan turbid leaf RRT instance_lw_radiance must have [num_instances]");
    refuse_unless(in.instance_emissivity.empty() || in.instance_emissivity.size() == n_instances,
                  "Vulkan turbid leaf RRT instance_emissivity must have [num_instances]");
    // 512 floats per band, 16 × 32 directional sky entries each.
    refuse_unless(in.sky_directional_table.empty() || in.sky_directional_table.size() == bands * 512,
                  "Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
    const float norm =
        std::sqrt(in.sun_dir_x * in.sun_dir_x + in.sun_dir_y * in.sun_dir_y + in.sun_dir_z * in.sun_dir_z);
    refuse_unless(norm > 0.0f, "Vulkan turbid leaf RRT sun direction must be non-zero");
    // One thread per ray, band and sample, numbered in 32 bits.
    const std::uint64_t threads = static_cast<std::uint64_t>(in.rays_per_sample) * n * bands;
    refuse_unless(threads < (std::uint64_t{1} << 32),
                  "Vulkan turbid leaf RRT rays_per_sample * n_samples * n_bands must be below 2^32");

    // 2-3. Packed inputs.
    const std::uint64_t values = n * bands;
    const LeafSceneTables tables(*this);
    const std::uint64_t prims = tables.primitive_rows();
    // Without per-instance arrays the thermal walk uses the CPU defaults.
    const std::uint64_t instance_rows = std::max<std::uint64_t>(n_instances, 1);
    const std::vector<float> lw =
        in.instance_lw_radiance.empty() ? std::vector<float>(instance_rows, 0.0f) : in.instance_lw_radiance;
    const std::vector<float> eps = in.instance_emissivity.empty()
                                       ? std::vector<float>(instance_rows, default_primitive_emissivity)
                                       : in.instance_emissivity;

    // 4. Workspace slots, in binding order from binding 1.
    if (!turbid_leaf_rrt_workspace_) turbid_leaf_rrt_workspace_ = std::make_unique<TurbidLeafRRTWorkspace>();
    auto& slot = turbid_leaf_rrt_workspace_->slots;
    VulkanContext& ctx = context_;
    const float zero = 0.0f;
    // Zero vectors that reset the four accumulators and the sunlit buffer on every call.
    const std::vector<float> outputs(values, 0.0f);
    const std::vector<float> sunlit(n, 0.0f);
    const auto grow = [&](BufferSlot& s, std::uint64_t bytes) -> Buffer& {
        return ensure_buffer_capacity(ctx, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, s, bytes);
    };
    std::vector<VkDescriptorBufferInfo> ranges = tables.upload_scene(ctx, slot, grow);
    // Without a size, the whole buffer is bound.
    const auto bind = [&](const Buffer& buffer, std::uint64_t bytes = VK_WHOLE_SIZE) {
        ranges.push_back({buffer.buffer, 0, bytes});
    };
    bind(upload_workspace_slot(ctx, slot[9], as_float4(in.positions), zero));
    bind(upload_workspace_slot(ctx, slot[10], as_float4(in.normals), zero));
    bind(upload_workspace_slot(ctx, slot[11], in.medium_ids, 0));
    bind(upload_workspace_slot(ctx, slot[12], in.instance_ids, 0));
    bind(upload_workspace_slot(ctx, slot[13], in.active_offsets, 0));
    bind(upload_workspace_slot(ctx, slot[14], in.active_medium_ids, 0));
    bind(upload_workspace_slot(ctx, slot[15], in.active_instance_ids, 0));
    const std::vector<float>* leaf_inputs[] = {&in.medium_reflectance,     &in.medium_back_reflectance,
                                               &in.medium_transmittance,   &in.sun_irradiance,
                                               &in.sky_diffuse_radiance,   &in.sky_directional_table};
    for (std::size_t k = 0; k < std::size(leaf_inputs); ++k) {
        bind(upload_floats(grow, slot[16 + k], *leaf_inputs[k]));
    }
    // In binding order, the output slots 26–30 come before the thermal tables in slots 22–25.
    for (std::size_t k = 26; k <= 29; ++k) bind(upload_workspace_slot(ctx, slot[k], outputs, zero));
    bind(upload_workspace_slot(ctx, slot[30], sunlit, zero));
    // Instance and primitive tables are indexed by their scene counts; the
    // caller's device buffers replace them.
    const auto table = [&](const Buffer* given, BufferSlot& s, const std::vector<float>& host, std::uint64_t rows) {
        const Buffer& buffer = given != nullptr ? *given : upload_floats(grow, s, host);
        bind(buffer, std::min<std::uint64_t>(buffer.size, 4 * rows));
    };
    table(sources.instance_lw_radiance, slot[22], lw, instance_rows);
    table(sources.instance_emissivity, slot[23], eps, instance_rows);
    table(sources.primitive_temperature, slot[24], tables.temperatures, prims);
    table(sources.primitive_emissivity, slot[25], tables.emissivities, prims);
    // The manager's primitive-order buffer is bound whole, between the thermal tables and the
    // lattices.
    bind(primitive_order_);
    tables.upload_lattices(slot, grow, ranges);

    // 5-6. Pipeline, set, push block and the dispatches in pieces.
    if (turbid_leaf_rrt_pipeline_.pipeline == VK_NULL_HANDLE) create_turbid_leaf_rrt_pipeline();
    // The pool is per call; it and its set are released when the function returns.
    CallDescriptorPool pool(ctx, {true, leaf_storage_bindings, 0}, leaf_row);
    const VkDescriptorSet set = pool.allocate(turbid_leaf_rrt_pipeline_.set_layout, leaf_row);
    write_descriptor_ranges(ctx, set, walk_tlas(), ranges);
    // The sun direction is normalised here; its non-zero length was checked above.
    const float sun[3] = {in.sun_dir_x / norm, in.sun_dir_y / norm, in.sun_dir_z / norm};
    LeafTransportPush push =
        leaf_push(n, in.n_bands, in.rays_per_sample, in.max_depth, in.medium_reflectance.size() / bands,
                  tables.scene.materials.size(), in.sky_directional_table.size(), sun, in.thermal_mode, 0);
    submit_push_pieces(ctx, turbid_leaf_rrt_pipeline_, set, push, (threads + leaf_workgroup - 1) / leaf_workgroup,
                       leaf_piece_groups);
    // Outputs in order: total top, total bottom, direct top, direct bottom and sun fraction, all
    // still on the device.
    return TurbidLeafRRTResidentResult{*slot[26], *slot[27], *slot[28], *slot[29], *slot[30]};
}

namespace {

// The assemble kernel uses 28 storage bindings, no TLAS and a 16-byte push range.
constexpr std::uint32_t assemble_bindings = 28;
constexpr std::uint64_t assemble_workgroup = 128;
const char* const assemble_row = "turbid radiation assemble";

// Device slot filled with `count` int32 values (at least one element).
Buffer& upload_ints(BufferSlot& slot, VulkanContext& context, const std::vector<std::int32_t>& values) {
    // Sized for at least one int32. An empty vector uploads nothing, so the slot keeps its earlier
    // contents.
    Buffer& buffer = ensure_staging_buffer(slot, context, 4 * std::max<std::size_t>(values.size(), 1));
    if (!values.empty()) buffer.upload(values.data(), 4 * values.size(), 0);
    return buffer;
}

}  // namespace

void VulkanSceneManager::create_turbid_radiation_assemble_pipeline() {
    replace_pipeline(context_, turbid_radiation_assemble_pipeline_,
                     create_pipeline_row(context_, {false, assemble_bindings, 16},
                                         shader_path("turbid_radiation_assemble.spv"), assemble_row));
}

// Dispatches at least one group even for zero items, then records a compute barrier so later
// passes see the writes.
void record_turbid_radiation_pass(VulkanContext& context, VkCommandBuffer cb, const ComputePipeline& pipeline,
                                  VkDescriptorSet set, const std::uint32_t push[4], std::uint64_t items) {
    bind_compute(context, cb, pipeline.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline_layout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cb, pipeline.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, push);
    const DispatchGrid grid =
        dispatch_grid(std::max<std::uint64_t>(1, (items + assemble_workgroup - 1) / assemble_workgroup));
    vkCmdDispatch(cb, grid.x, grid.y, 1);
    record_compute_barrier(cb);
}

// Resident variant: the per-sample inputs are unpacked on the device from domain_samples by the
// assemble kernel rather than uploaded. Submission order is zero-fill, then unpack, then
// transport.
TurbidLeafRRTResidentResult VulkanSceneManager::run_turbid_leaf_rrt_gpu_resident_impl(
    TurbidRadiationWorkspace& workspace, const Buffer& domain_samples, const Buffer& domain_owner_offsets,
    const backend::TurbidRadiationOwnerTransport& transport, std::uint32_t n_samples, std::uint32_t n_owners,
    const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
    const std::vector<float>& sky_directional_table, int n_bands, int rays_per_sample, int max_depth,
    float sun_dir_x, float sun_dir_y, float sun_dir_z, std::uint32_t seed, bool thermal_mode,
    const std::vector<float>* instance_lw_radiance, const std::vector<float>* instance_emissivity,
    const Buffer* instance_lw_buffer, const Buffer* instance_emissivity_buffer,
    const Buffer* primitive_temperature_buffer, const Buffer* primitive_emissivity_buffer) {
    // 1. Checks.
    if (!is_built() || tlas_.handle == VK_NULL_HANDLE) {
        check_traced_geometry();
        throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    }
    refuse_unless(n_bands >= 1 && n_bands <= max_leaf_bands, "Vulkan turbid leaf RRT supports 1 to 32 bands");
    refuse_unless(rays_per_sample >= 1, "Vulkan turbid leaf RRT rays_per_sample must be positive");
    refuse_unless(max_depth >= 1, "Vulkan turbid leaf RRT max_depth must be positive");
    // Unlike the host path, an empty domain throws instead of returning nothing.
    refuse_unless(n_samples > 0 && n_owners > 0, "Vulkan turbid leaf RRT requires samples and owners");
    const auto bands = static_cast<std::uint64_t>(n_bands);
    refuse_unless(sun_irradiance.size() == bands && sky_diffuse_radiance.size() == bands,
                  "Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
    const std::vector<float>& reflectance = transport.medium_reflectance;
    refuse_unless(reflectance.size() % bands == 0 && transport.medium_back_reflectance.size() == reflectance.size() &&
                      transport.medium_transmittance.size() == reflectance.size(),
                  "Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    refuse_unless(sky_directional_table.empty() || sky_directional_table.size() == bands * 512,
                  "Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
    const float norm = std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    refuse_unless(norm > 0.0f, "Vulkan turbid leaf RRT sun direction must be non-zero");
    const std::uint64_t n = n_samples;
    const std::uint64_t threads = static_cast<std::uint64_t>(rays_per_sample) * n * bands;
    refuse_unless(threads < (std::uint64_t{1} << 32),
                  "Vulkan turbid leaf RRT rays_per_sample * n_samples * n_bands must be below 2^32");
    // 2. Every owner's instance must map to the owner's transport medium.
    const std::uint64_t n_instances = instances_.size();
    for (std::uint32_t o = 0; o < n_owners; ++o) {
        // at() throws out_of_range when either owner table is shorter than n_owners.
        const std::int32_t i = transport.owner_transport_instance_ids.at(o);
        refuse_unless(i >= 0 && static_cast<std::uint64_t>(i) < n_instances,
                      "Vulkan Turbid radiation owner instance is not resident");
        const std::int32_t mesh = instances_[static_cast<std::size_t>(i)].mesh_id;
        const std::int32_t m = meshes_[static_cast<std::size_t>(mesh)]->material_id;
        refuse_unless(m >= 0 && static_cast<std::size_t>(m) < material_medium_ids_.size() &&
                          material_medium_ids_[static_cast<std::size_t>(m)] ==
                              transport.owner_transport_medium_ids.at(o),
                      "Vulkan Turbid radiation owner material-to-medium mapping is stale or inconsistent");
    }
    const std::uint64_t instance_rows = std::max<std::uint64_t>(n_instances, 1);
    // Device instance buffers are used only when both are given; in thermal mode, a single one
    // falls back to the host-array check.
    const bool device_instances = instance_lw_buffer != nullptr && instance_emissivity_buffer != nullptr;
    if (thermal_mode && device_instances) {
        // Sizes are in bytes: 4 per instance row.
        refuse_unless(instance_lw_buffer->size >= 4 * instance_rows &&
                          instance_emissivity_buffer->size >= 4 * instance_rows,
                      "Vulkan resident instance longwave buffers are too small");
    } else if (thermal_mode) {
        refuse_unless(instance_lw_radiance != nullptr && instance_emissivity != nullptr &&
                          instance_lw_radiance->size() == n_instances && instance_emissivity->size() == n_instances,
                      "Vulkan thermal turbid leaf RRT requires per-instance longwave source and emissivity");
    }

    // 3. Scene, optics, sun and sky into the leaf workspace.
    if (!turbid_leaf_rrt_workspace_) turbid_leaf_rrt_workspace_ = std::make_unique<TurbidLeafRRTWorkspace>();
    auto& slot = turbid_leaf_rrt_workspace_->slots;
    VulkanContext& ctx = context_;
    // Slots here grow through ensure_staging_buffer, unlike the host path.
    const auto grow = [&](BufferSlot& s, std::uint64_t bytes) -> Buffer& {
        return ensure_staging_buffer(s, ctx, bytes);
    };
    const LeafSceneTables tables(*this);
    std::vector<VkDescriptorBufferInfo> ranges = tables.upload_scene(ctx, slot, grow);
    Buffer* leaf_inputs[6];
    const std::vector<float>* inputs[6] = {&reflectance, &transport.medium_back_reflectance,
                                           &transport.medium_transmittance, &sun_irradiance,
                                           &sky_diffuse_radiance, &sky_directional_table};
    // The six optics, sun and sky vectors go into slots 16–21; an empty sky table uploads one
    // zero.
    for (std::size_t k = 0; k < 6; ++k) leaf_inputs[k] = &upload_floats(grow, slot[16 + k], *inputs[k]);
    // 4. Instance longwave sources: caller buffers replace the slots.
    const bool upload_instances = thermal_mode && !device_instances;
    // Outside upload mode, an empty vector fills the slot with a single zero as a fallback
    // binding.
    Buffer& lw_slot = upload_floats(grow, slot[22], upload_instances ? *instance_lw_radiance : std::vector<float>{});
    Buffer& eps_slot = upload_floats(grow, slot[23], upload_instances ? *instance_emissivity : std::vector<float>{});
    // 5. Primitive tables: caller buffers, else the manager's.
    const std::uint64_t prims = tables.primitive_rows();
    // The manager's primitive tables are always uploaded, but a non-null caller buffer replaces
    // them in the range.
    Buffer& temperature_slot = upload_floats(grow, slot[24], tables.temperatures);
    Buffer& emissivity_slot = upload_floats(grow, slot[25], tables.emissivities);
    const auto primitive_range = [&](const Buffer* given, const Buffer& fallback) -> VkDescriptorBufferInfo {
        const Buffer& b = given ? *given : fallback;
        return {b.buffer, 0, std::min<std::uint64_t>(b.size, 4 * prims)};
    };

    // 6. Radiation workspace: per-sample inputs, outputs and owner tables.
    const std::uint64_t cells = n * bands;
    // At least one entry, so the active-list buffers are never zero-sized.
    const std::uint64_t expanded = std::max<std::uint64_t>(transport.expanded_active_media, 1);
    // Workspace 0–6 mirror host slots 9–15: positions, normals (float4), medium ids, instance ids,
    // n + 1 offsets, and the two active lists. Workspace 7–10 are the four band outputs and 11 is
    // the sun fraction.
    const std::uint64_t per_sample[12] = {16 * n, 16 * n, 4 * n,     4 * n,     4 * (n + 1), 4 * expanded,
                                          4 * expanded, 4 * cells, 4 * cells, 4 * cells, 4 * cells, 4 * n};
    // Only grown here: 0–6 are written by the unpack pass and 7–11 by the fill below.
    for (std::size_t k = 0; k < 12; ++k) ensure_staging_buffer(workspace[k], ctx, per_sample[k]);
    Buffer& owner_media = upload_ints(workspace[12], ctx, transport.owner_transport_medium_ids);
    Buffer& owner_instances = upload_ints(workspace[13], ctx, transport.owner_transport_instance_ids);
    Buffer& owner_offsets = upload_ints(workspace[14], ctx, transport.active_media_offsets);
    Buffer& active_media = upload_ints(workspace[15], ctx, transport.active_medium_ids);
    Buffer& active_instances = upload_ints(workspace[16], ctx, transport.active_instance_ids);

    // 7. Submission 1: zeroed outputs.
    ctx.immediate_submit([&](VkCommandBuffer cb) {
        for (std::size_t k = 7; k <= 11; ++k) {
            // Outputs 7–10 are cleared over n × bands words and the sun fraction over n words,
            // without depending on the buffer sizes.
            vkCmdFillBuffer(cb, workspace[k]->buffer, 0, k == 11 ? 4 * n : 4 * cells, 0);
        }
        VkMemoryBarrier filled{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        filled.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // The fill's transfer writes must be visible before the unpack pass and the transport read
        // or accumulate into these buffers.
        filled.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &filled,
                             0, nullptr, 0, nullptr);
    });

    // 8. The leaf set with the resident sources.
    if (turbid_leaf_rrt_pipeline_.pipeline == VK_NULL_HANDLE) create_turbid_leaf_rrt_pipeline();
    const std::string leaf_resident_row = std::string(leaf_row) + " resident";
    CallDescriptorPool leaf_pool(ctx, {true, leaf_storage_bindings, 0}, leaf_resident_row);
    const VkDescriptorSet leaf_set = leaf_pool.allocate(turbid_leaf_rrt_pipeline_.set_layout, leaf_resident_row);
    // These appends reproduce the host path's binding order with workspace buffers in place of
    // slots 9–15 and 26–30.
    for (std::size_t k = 0; k < 7; ++k) ranges.push_back({workspace[k]->buffer, 0, VK_WHOLE_SIZE});
    for (Buffer* input : leaf_inputs) ranges.push_back({input->buffer, 0, VK_WHOLE_SIZE});
    for (std::size_t k = 7; k <= 11; ++k) ranges.push_back({workspace[k]->buffer, 0, VK_WHOLE_SIZE});
    // A caller device buffer is used whenever it is non-null, even outside thermal mode.
    ranges.push_back({(instance_lw_buffer ? *instance_lw_buffer : lw_slot).buffer, 0, VK_WHOLE_SIZE});
    ranges.push_back({(instance_emissivity_buffer ? *instance_emissivity_buffer : eps_slot).buffer, 0, VK_WHOLE_SIZE});
    ranges.push_back(primitive_range(primitive_temperature_buffer, temperature_slot));
    ranges.push_back(primitive_range(primitive_emissivity_buffer, emissivity_slot));
    ranges.push_back({primitive_order_.buffer, 0, VK_WHOLE_SIZE});
    tables.upload_lattices(slot, grow, ranges);
    write_descriptor_ranges(ctx, leaf_set, walk_tlas(), ranges);

    // 9-10. Submission 2: the unpack pass of the radiation-assemble kernel.
    if (turbid_radiation_assemble_pipeline_.pipeline == VK_NULL_HANDLE) create_turbid_radiation_assemble_pipeline();
    {
        const std::string unpack_row = "turbid radiation unpack";
        CallDescriptorPool unpack_pool(ctx, {false, assemble_bindings, 0}, unpack_row);
        const VkDescriptorSet unpack_set =
            unpack_pool.allocate(turbid_radiation_assemble_pipeline_.set_layout, unpack_row);
        // Nine binding positions the unpack pass does not use are filled with this buffer to
        // complete the 28-binding layout.
        const VkBuffer unused = workspace[7]->buffer;
        // Unpack binding order: domain samples, owner offsets, outputs 7–11, nine fillers, five
        // owner tables, then per-sample targets 0–6, which adds up to 28.
        std::vector<VkBuffer> buffers = {domain_samples.buffer, domain_owner_offsets.buffer};
        for (std::size_t k = 7; k <= 11; ++k) buffers.push_back(workspace[k]->buffer);
        buffers.insert(buffers.end(), 9, unused);  // optics, wavelengths, state, accumulators
        for (Buffer* b : {&owner_media, &owner_instances, &owner_offsets, &active_media, &active_instances}) {
            buffers.push_back(b->buffer);
        }
        for (std::size_t k = 0; k < 7; ++k) buffers.push_back(workspace[k]->buffer);
        write_descriptor_set(ctx, unpack_set, nullptr, buffers);
        // Push words: sample count, owner count, band count and a zero.
        const std::uint32_t push[4] = {n_samples, n_owners, static_cast<std::uint32_t>(bands), 0};
        ctx.immediate_submit([&](VkCommandBuffer cb) {
            // One item per sample, so ceil(n / 128) groups.
            record_turbid_radiation_pass(ctx, cb, turbid_radiation_assemble_pipeline_, unpack_set, push, n);
        });
    }

    // 11. Submission 3: the transport; its outputs feed later compute passes.
    const float sun[3] = {sun_dir_x / norm, sun_dir_y / norm, sun_dir_z / norm};
    LeafTransportPush push =
        leaf_push(n, n_bands, rays_per_sample, max_depth, reflectance.size() / bands, tables.scene.materials.size(),
                  sky_directional_table.size(), sun, thermal_mode, seed);
    submit_push_pieces(ctx, turbid_leaf_rrt_pipeline_, leaf_set, push, (threads + leaf_workgroup - 1) / leaf_workgroup,
                       leaf_piece_groups, false);
    // The result names workspace 7–11, which stay owned by the caller's workspace.
    return {*workspace[7], *workspace[8], *workspace[9], *workspace[10], *workspace[11]};
}

}  // namespace vora::vulkan
