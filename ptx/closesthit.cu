// Closest-hit programs of the radiance and shadow rays.

#include "physics/surface_hit.h"
#include "program_support.h"

using namespace vora;

extern "C" __global__ void __closesthit__radiance() {
    const auto& mesh = *reinterpret_cast<const HitGroupData*>(optixGetSbtDataPointer());
    ClosestTrace& query = *programs::payload_pointer<ClosestTrace>();
    backend::RayHit& hit = query.hit;
    const float3 o = optixGetWorldRayOrigin();
    const float3 d = optixGetWorldRayDirection();
    const auto primitive = static_cast<int32_t>(optixGetPrimitiveIndex());
    // The instance's own index; a tile copy carries the instance the walks take it for (turbid_copy_key).
    const auto instance = static_cast<int32_t>(optixGetInstanceId());
    const float2 uv = optixGetTriangleBarycentrics();
    float xform[12];
    programs::given_instance_transform(query.transforms, xform);
    hit.hit = true;
    hit.t = optixGetRayTmax();
    hit.position = o + hit.t * d;
    hit.material_id = mesh.material_id;
    hit.primitive_id = primitive;
    hit.instance_id = instance;
    const int32_t* offsets = programs::launch_params().scene.instance_primitive_offsets;
    hit.global_primitive_id = offsets != nullptr ? offsets[embree::turbid_key_instance(instance)] + primitive : -1;
    embree::fill_surface_normals(hit, mesh.vertices, mesh.normals, mesh.indices[primitive], uv.x, uv.y, xform, d);
    embree::set_surface_plane(hit, xform, mesh.vertices[mesh.indices[primitive].x]);
}

// A trace that skips faces ignores the listed faces near its origin.
extern "C" __global__ void __anyhit__radiance() {
    if (programs::candidate_skipped(static_cast<int32_t>(optixGetInstanceId()))) {
        optixIgnoreIntersection();
    }
}

// Shadow rays are traced with closest hits disabled; a hit that still
// arrives here marks the ray occluded.
extern "C" __global__ void __closesthit__shadow() { optixSetPayload_0(1u); }
