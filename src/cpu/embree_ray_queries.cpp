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
constexpr float periodic_ray_length = 1e16f;
constexpr float tile_axis_epsilon = 1e-8f;

// The unit vector along v, or fallback when v has no usable length.
float3 normalized_or(float3 v, float3 fallback) {
    const float len = length(v);
    if (!(len > 0.0f) || !std::isfinite(len)) {
        return fallback;
    }
    return (1.0f / len) * v;
}

// Distance to the nearer of the two tile faces of one axis that lies ahead
// within (1e-4, limit); limit when neither does.
float tile_face_crossing(float origin, float direction, float size, float limit) {
    const float a = -origin / direction;
    const float b = (size - origin) / direction;
    if (a > shadow_t_min && a < limit) {
        return (b > shadow_t_min && b < a) ? b : a;
    }
    if (b > shadow_t_min && b < limit) {
        return b;
    }
    return limit;
}

}  // namespace

backend::RayHit EmbreeSceneManager::trace_ray(float3 origin, float3 direction, float t_min, float t_max) const {
    backend::RayHit hit;
    hit.t = t_max;
    if (top_scene_ == nullptr) {
        return hit;
    }
    RTCRayHit query{};
    query.ray.org_x = origin.x;
    query.ray.org_y = origin.y;
    query.ray.org_z = origin.z;
    query.ray.tnear = t_min;
    query.ray.dir_x = direction.x;
    query.ray.dir_y = direction.y;
    query.ray.dir_z = direction.z;
    query.ray.tfar = t_max;
    query.ray.mask = 0xFFFFFFFFu;
    query.ray.flags = 0;
    query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    query.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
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
    const EmbreeInstance& instance = instances_[instance_index];
    const EmbreeMesh& mesh = meshes_[info.mesh_id];
    const auto primitive = static_cast<std::int32_t>(query.hit.primID);

    hit.hit = true;
    hit.t = query.ray.tfar;
    hit.position = origin + hit.t * direction;
    hit.material_id = info.material_id;
    hit.primitive_id = primitive;
    hit.global_primitive_id = info.primitive_offset + primitive;
    hit.instance_id = instance_index;

    // The winding normal of the object-space triangle, carried to world space
    // so that it stays perpendicular to the transformed triangle.
    const int3& triangle = mesh.triangles[primitive];
    const float3 v0 = mesh.vertices[triangle.x];
    const float3 winding = cross(mesh.vertices[triangle.y] - v0, mesh.vertices[triangle.z] - v0);
    const float3 up{0.0f, 0.0f, 1.0f};
    float3 geometric = normalized_or(transform_normal(instance.xform, winding), up);
    float3 shading = geometric;
    if (!mesh.normals.empty()) {
        const float u = query.hit.u;
        const float v = query.hit.v;
        const float3 interpolated = (1.0f - u - v) * mesh.normals[triangle.x] + u * mesh.normals[triangle.y] +
                                    v * mesh.normals[triangle.z];
        shading = normalized_or(transform_normal(instance.xform, interpolated), geometric);
    }
    hit.is_back_face = dot(direction, geometric) > 0.0f;
    if (hit.is_back_face) {
        geometric = -geometric;
    }
    if (dot(geometric, shading) < 0.0f) {
        shading = -shading;
    }
    hit.geometric_normal = geometric;
    hit.normal = shading;
    return hit;
}

bool EmbreeSceneManager::trace_shadow(float3 origin, float3 direction, float t_max) const {
    if (top_scene_ == nullptr) {
        return false;
    }
    RTCRay ray{};
    ray.org_x = origin.x;
    ray.org_y = origin.y;
    ray.org_z = origin.z;
    ray.tnear = shadow_t_min;
    ray.dir_x = direction.x;
    ray.dir_y = direction.y;
    ray.dir_z = direction.z;
    ray.tfar = t_max;
    ray.mask = 0xFFFFFFFFu;
    ray.flags = 0;
    count_ray_query();
    embree_api::occluded1(top_scene_, ray);
    return ray.tfar < 0.0f;
}

bool EmbreeSceneManager::occluded_periodic(float3 origin, float3 direction) const {
    if (trace_shadow(origin, direction, periodic_ray_length)) {
        return true;
    }
    const float tile_x = tile_size_x_;
    const float tile_y = tile_size_y_;
    if (repetition_count_ < 1 || !(tile_x > 0.0f) || !(tile_y > 0.0f)) {
        return false;
    }
    float3 o = origin;
    const float3 d = direction;
    float remaining = periodic_ray_length;
    for (std::int32_t crossing = 0; crossing < repetition_count_; ++crossing) {
        const bool moves_x = std::fabs(d.x) > tile_axis_epsilon;
        const bool moves_y = std::fabs(d.y) > tile_axis_epsilon;
        if (!moves_x && !moves_y) {
            return false;
        }
        const float tx = moves_x ? tile_face_crossing(o.x, d.x, tile_x, periodic_ray_length) : periodic_ray_length;
        const float ty = moves_y ? tile_face_crossing(o.y, d.y, tile_y, tx) : tx;
        float step = 0.0f;
        if (ty < tx) {
            o = o + ty * d;
            o.y += d.y > 0.0f ? -tile_y : tile_y;
            step = ty;
        } else if (tx < periodic_ray_length) {
            o = o + tx * d;
            o.x += d.x > 0.0f ? -tile_x : tile_x;
            step = tx;
        } else {
            return false;
        }
        remaining -= step;
        if (remaining <= 0.0f) {
            return false;
        }
        // Above the scene heading up (or below it heading down) nothing is met any more.
        if (ray_leaves_height_range(o, d, bounds_.min_height, bounds_.max_height)) {
            return false;
        }
        if (trace_shadow(o, d, remaining)) {
            return true;
        }
    }
    return false;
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
            record.normal = len > 1.0e-20f ? (1.0f / len) * c : float3{0.0f, 0.0f, 1.0f};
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
