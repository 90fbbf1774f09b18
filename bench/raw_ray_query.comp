#version 460
// Raw ray-query throughput: one closest-hit query per ray and nothing else
// but one float written per ray, so the query work cannot be dropped.
#extension GL_EXT_ray_query : require

layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Rays { vec4 rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Distances { float distances[]; };
layout(push_constant) uniform Push { uint ray_count; };

void main() {
    const uint i = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (i >= ray_count) return;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xFF, rays[2u * i].xyz, 1e-4, rays[2u * i + 1u].xyz, 1e30);
    while (rayQueryProceedEXT(q)) {
    }
    distances[i] = rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT
                       ? rayQueryGetIntersectionTEXT(q, true) : -1.0;
}
