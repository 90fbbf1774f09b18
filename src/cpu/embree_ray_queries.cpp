#include <cmath>
#include <mutex>
#include <stdexcept>

#include "cpu/embree_scene_manager.h"
#include "cpu/instance_transform.h"
#include "cpu/ray_query_counter.h"
#include "physics/periodic_tile.h"

namespace vora::embree {
namespace {

constexpr float shadow_t_min = 1e-4f;

}  // namespace

bool EmbreeSceneManager::within_traced_range(float3 origin, float3 direction) const {
    const float o = traced_origin_limit_;
    const float d = traced_direction_limit_;
    return std::fabs(origin.x) <= o && std::fabs(origin.y) <= o && std::fabs(origin.z) <= o &&
           std::fabs(direction.x) <= d && std::fabs(direction.y) <= d && std::fabs(direction.z) <= d;
}

backend::RayHit EmbreeSceneManager::trace_ray(float3 origin, float3 direction, float t_min, float t_max) const {
    backend::RayHit hit;
    hit.t = t_max;
    if (top_scene_ == nullptr || !within_traced_range(origin, direction)) {
        return hit;
    }
    RTCRayHit query = embree_api::make_ray_hit(origin, direction, t_min, t_max);
    count_ray_query();
    embree_api::intersect1(top_scene_, query);
    if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        return hit;
    }
    // An instance's geometry identifier is its index; a hit on a flattened
    // instance reports it as the geometry, one inside an Embree instance as the instance.
    const unsigned geometry_id = query.hit.instID[0] != RTC_INVALID_GEOMETRY_ID ? query.hit.instID[0]
                                                                                 : query.hit.geomID;
    const auto instance_index = static_cast<std::int32_t>(geometry_id);
    const InstanceInfo& info = instance_infos_[instance_index];
    const EmbreeMesh& mesh = meshes_[info.mesh_id];
    const auto primitive = static_cast<std::int32_t>(query.hit.primID);

    hit.hit = true;
    hit.t = query.ray.tfar;
    hit.position = origin + hit.t * direction;
    hit.material_id = info.material_id;
    hit.primitive_id = primitive;
    hit.global_primitive_id = info.primitive_offset + primitive;
    hit.instance_id = instance_index;

    // An identity-placed instance reads its face normal from its mesh's table,
    // one load instead of the triangle's indices and vertices.
    const NormalTransform& transform = normal_transforms_[instance_index];
    const float3 geometric = info.flattened
                                 ? identity_face_normals_[info.mesh_id][primitive]
                                 : world_face_normal(transform, winding_normal(mesh.vertices.data(), mesh.triangles[primitive]));
    const float3 shading = mesh.normals.empty() ? geometric
                                                : world_shading_normal(transform, mesh.normals.data(),
                                                                       mesh.triangles[primitive], query.hit.u,
                                                                       query.hit.v, geometric);
    orient_surface_normals(hit, geometric, shading, direction);
    return hit;
}

bool EmbreeSceneManager::trace_shadow(float3 origin, float3 direction, float t_max) const {
    if (top_scene_ == nullptr || !within_traced_range(origin, direction)) {
        return false;
    }
    RTCRay ray = embree_api::make_ray(origin, direction, shadow_t_min, t_max);
    count_ray_query();
    embree_api::occluded1(top_scene_, ray);
    return ray.tfar < 0.0f;
}

bool EmbreeSceneManager::occluded_periodic(float3 origin, float3 direction) const {
    if (trace_shadow(origin, direction, periodic_ray_length)) {
        return true;
    }
    return embree::occluded_in_next_tiles(origin, direction, repetition_count_, tile_size_x_, tile_size_y_,
                                          bounds_.min_height, bounds_.max_height,
                                          [this](float3 o, float3 d, float t_max) { return trace_shadow(o, d, t_max); });
}

std::vector<backend::RayHit> EmbreeSceneManager::trace_closest(const std::vector<backend::Ray>& rays) const {
    std::shared_lock guard(scene_guard_);
    if (!built_) {
        throw std::runtime_error("Embree: build the scene before tracing rays");
    }
    const std::vector<std::int32_t> offsets = instance_primitive_offsets();
    const auto instance_count = static_cast<std::int32_t>(instances_.size());
    std::vector<backend::RayHit> hits(rays.size());
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const backend::Ray& ray = rays[i];
        hits[i] = trace_ray(ray.origin, ray.direction, ray.t_min, ray.t_max);
        const std::int32_t instance = hits[i].instance_id;
        if (hits[i].hit && instance >= 0 && instance < instance_count) {
            hits[i].global_primitive_id = hits[i].primitive_id + offsets[instance];
        }
    }
    return hits;
}

std::vector<backend::PrimitiveGeometry> EmbreeSceneManager::primitive_geometry() const {
    std::vector<backend::PrimitiveGeometry> records;
    records.reserve(static_cast<std::size_t>(n_primitives()));
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const EmbreeInstance& instance = instances_[i];
        const EmbreeMesh& mesh = meshes_.at(static_cast<std::size_t>(instance.mesh_id));
        for (std::size_t p = 0; p < mesh.triangles.size(); ++p) {
            const int3& triangle = mesh.triangles[p];
            backend::PrimitiveGeometry record;
            record.vertex0 = transform_point(instance.xform, mesh.vertices[triangle.x]);
            record.vertex1 = transform_point(instance.xform, mesh.vertices[triangle.y]);
            record.vertex2 = transform_point(instance.xform, mesh.vertices[triangle.z]);
            const float3 c = cross(record.vertex1 - record.vertex0, record.vertex2 - record.vertex0);
            const float len = length(c);
            // The front side follows the object's winding, also under mirrors.
            record.normal = len > 1.0e-20f ? (orientation_sign(instance.xform) / len) * c : float3{0.0f, 0.0f, 1.0f};
            record.area = 0.5f * len;
            record.material_id = mesh.material_id;
            record.instance_id = static_cast<std::int32_t>(i);
            record.primitive_id = static_cast<std::int32_t>(p);
            records.push_back(record);
        }
    }
    return records;
}

std::vector<std::int32_t> EmbreeSceneManager::primitive_material_ids() const {
    std::vector<std::int32_t> ids;
    for (const backend::PrimitiveGeometry& record : primitive_geometry()) {
        ids.push_back(record.material_id);
    }
    return ids;
}

std::vector<float> EmbreeSceneManager::primitive_areas() const {
    std::vector<float> areas;
    for (const backend::PrimitiveGeometry& record : primitive_geometry()) {
        areas.push_back(record.area);
    }
    return areas;
}

}  // namespace vora::embree
