// Closest-hit queries of a VulkanSceneManager: one dispatch of the trace
// shader, then the hit records become RayHit records on the host.

#include <cmath>
#include <stdexcept>

#include "physics/surface_hit.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Packs each ray as origin plus t_min, then direction plus t_max; the static_assert pins the
// 32-byte stride that the buffer sizes and the upload length in trace_closest are computed from.
struct DeviceRay {
    float origin[3];
    float t_min;
    float direction[3];
    float t_max;
};
static_assert(sizeof(DeviceRay) == 32);

// One record per ray, read back in ray order; hit and front_face are treated as true when nonzero,
// and the trailing int keeps the record at 32 bytes.
struct DeviceHit {
    float t;
    std::int32_t instance_id;
    std::int32_t primitive_id;
    std::int32_t hit;
    float u;
    float v;
    std::int32_t front_face;
    std::int32_t unused;
};
static_assert(sizeof(DeviceHit) == 32);

float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Negates n when it points along the ray, so the normal faces the incoming ray: n=(0,0,1) with
// direction (0,0,1) gives a dot of 1 and returns (0,0,-1); a perpendicular ray (dot 0) keeps n.
float3 facing_against(float3 n, float3 direction) {
    return dot(n, direction) > 0.0f ? float3{-n.x, -n.y, -n.z} : n;
}

// Rays handled per workgroup; the group count below is the ray count divided by this, rounded up.
constexpr std::uint32_t rays_per_group = 64;

}  // namespace

std::vector<backend::RayHit> VulkanSceneManager::trace_closest(const std::vector<backend::Ray>& rays) {
    // check_traced_geometry runs before the generic error is thrown.
    if (!is_built()) {
        check_traced_geometry();
        throw std::runtime_error("Vulkan: build the scene before tracing rays");
    }
    const std::uint64_t n = rays.size();
    // An empty batch returns at once, without touching the buffers or submitting any work.
    if (n == 0) return {};
    std::vector<DeviceRay> records(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const backend::Ray& r = rays[i];
        records[i] = {{r.origin.x, r.origin.y, r.origin.z}, r.t_min, {r.direction.x, r.direction.y, r.direction.z},
                      r.t_max};
    }
    // The buffers grow by doubling from at least 64 records and never shrink: with capacity 64 and
    // n=200 the loop gives 128, then 256. Both new buffers are built before either is assigned, so
    // a failed allocation leaves the old pair and capacity in place.
    if (trace_capacity_ < n) {
        std::uint64_t capacity = trace_capacity_ > 64 ? trace_capacity_ : 64;
        while (capacity < n) capacity *= 2;
        Buffer ray_buffer(context_, capacity * sizeof(DeviceRay), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                          host_coherent_memory, 0);
        Buffer hit_buffer(context_, capacity * sizeof(DeviceHit), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                          host_coherent_memory, 0);
        trace_ray_buffer_ = std::move(ray_buffer);
        trace_hit_buffer_ = std::move(hit_buffer);
        trace_capacity_ = capacity;
    }
    trace_ray_buffer_.upload(records.data(), n * sizeof(DeviceRay), 0);
    // The set is rewritten on every call because the buffers may have just been replaced; the TLAS
    // goes to binding 0, then rays, hits and primitive_order_ go to bindings 1 to 3.
    write_descriptor_set(context_, trace_descriptor_set_, &tlas_.handle,
                         {trace_ray_buffer_.buffer, trace_hit_buffer_.buffer, primitive_order_.buffer});

    // The shader receives the real ray count, because the last group and the rounded-up grid can
    // start more invocations than there are rays; for example, n=130 gives 3 groups and 192
    // invocations.
    const std::uint32_t count = static_cast<std::uint32_t>(n);
    const DispatchGrid grid = dispatch_grid((n + rays_per_group - 1) / rays_per_group);
    context_.immediate_submit([&](VkCommandBuffer command_buffer) {
        bind_compute(context_, command_buffer, trace_pipeline_.pipeline);
        vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, trace_pipeline_.pipeline_layout, 0, 1,
                                &trace_descriptor_set_, 0, nullptr);
        vkCmdPushConstants(command_buffer, trace_pipeline_.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           sizeof(count), &count);
        vkCmdDispatch(command_buffer, grid.x, grid.y, 1);
        record_host_read_barrier(command_buffer);
    });
    std::vector<DeviceHit> hits(n);
    trace_hit_buffer_.download(hits.data(), n * sizeof(DeviceHit), 0);

    // The offset of each instance's first primitive, added to the per-instance primitive id to
    // form a scene-wide id.
    const std::vector<std::int32_t> first_primitive = instance_primitive_offsets();
    std::vector<backend::RayHit> results(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const DeviceHit& h = hits[i];
        const backend::Ray& ray = rays[i];
        backend::RayHit& out = results[i];
        out.t = h.t;
        out.instance_id = h.instance_id;
        out.primitive_id = h.primitive_id;
        out.hit = h.hit != 0;
        out.is_back_face = h.front_face == 0;
        // Misses keep only t, the ids, the hit flag and the face flag; the other fields keep their
        // defaults.
        if (!out.hit) continue;
        out.position = {ray.origin.x + h.t * ray.direction.x, ray.origin.y + h.t * ray.direction.y,
                        ray.origin.z + h.t * ray.direction.z};
        // Bad ids from the device stop the fill partway: an unknown instance still has its
        // position set but gets no material or normals, and an unknown primitive gets no normals.
        if (h.instance_id < 0 || h.instance_id >= num_instances()) continue;
        const SceneInstance& instance = instances_[static_cast<std::size_t>(h.instance_id)];
        const Mesh& mesh = *meshes_[static_cast<std::size_t>(instance.mesh_id)];
        out.global_primitive_id = first_primitive[static_cast<std::size_t>(h.instance_id)] + h.primitive_id;
        out.material_id = mesh.material_id;
        if (h.primitive_id < 0 || static_cast<std::size_t>(h.primitive_id) >= mesh.indices.size()) continue;
        const int3& t = mesh.indices[static_cast<std::size_t>(h.primitive_id)];
        normal_matrix(instance.transform);  // refuses a singular linear part
        const embree::NormalTransform transform = embree::normal_transform_of(instance.transform);
        const float3 geometric = embree::world_face_normal(transform, embree::winding_normal(mesh.vertices.data(), t));
        // Both normals are turned to face the ray. The shading normal is interpolated at the hit's
        // u and v, and the geometric normal is passed in with them.
        out.geometric_normal = facing_against(geometric, ray.direction);
        out.normal = mesh.normals.empty()
                         ? out.geometric_normal
                         : facing_against(embree::world_shading_normal(transform, mesh.normals.data(), t, h.u, h.v,
                                                                       geometric),
                                          ray.direction);
    }
    return results;
}

// An unknown material yields 0, but an unknown band throws. Each material's spectrum starts at
// param_offset with one value per band. Back faces of DiffuseTransmitting materials read the next
// num_bands_ values: with 4 bands, param_offset 8 and band 2, a back face reads index 14.
float VulkanSceneManager::lidar_reflectance(std::int32_t material, std::int32_t band, bool back_face) const {
    if (material < 0 || static_cast<std::size_t>(material) >= materials_.size()) return 0.0f;
    if (band < 0 || band >= num_bands_) throw std::out_of_range("Vulkan LiDAR band is invalid");
    const MaterialData& m = materials_[static_cast<std::size_t>(material)];
    std::int64_t index = static_cast<std::int64_t>(band) + m.param_offset;
    if (m.type == MaterialType::DiffuseTransmitting && back_face) index += num_bands_;
    if (index < 0 || static_cast<std::uint64_t>(index) >= spectral_params_.size()) {
        throw std::out_of_range("Vulkan LiDAR material spectrum is invalid");
    }
    return spectral_params_[static_cast<std::size_t>(index)];
}

}  // namespace vora::vulkan
