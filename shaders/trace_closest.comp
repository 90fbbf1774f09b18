#version 460
// Closest-hit ray queries: one ray per invocation, 64 per workgroup, the
// workgroups laid out in a 2-D grid so that more than 65,535 groups fit.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;

struct Ray {
    vec3 origin;
    float t_min;
    vec3 direction;
    float t_max;
};

struct Hit {
    float t;
    int instance_id;
    int primitive_id;
    int hit;
    float u;
    float v;
    int front_face;
    int unused;
};

layout(std430, set = 0, binding = 1) readonly buffer Rays { Ray rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Hits { Hit hits[]; };
layout(push_constant) uniform Push { uint ray_count; };

#define PRIMITIVE_ORDER_BINDING 3
#include "surface_hit.glsl"

void main() {
    const uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    const uint i = group * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (i >= ray_count) {
        return;
    }
    const Ray ray = rays[i];
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, SCENE_INSTANCES, ray.origin, ray.t_min, ray.direction, ray.t_max);
    while (rayQueryProceedEXT(query)) {
    }
    Hit h;
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
        const vec2 uv = rayQueryGetIntersectionBarycentricsEXT(query, true);
        h.t = rayQueryGetIntersectionTEXT(query, true);
        h.instance_id = hit_instance(query);
        h.primitive_id = hit_primitive(query);
        h.hit = 1;
        h.u = uv.x;
        h.v = uv.y;
        h.front_face = rayQueryGetIntersectionFrontFaceEXT(query, true) ? 1 : 0;
    } else {
        h.t = 3.4028235e38;
        h.instance_id = -1;
        h.primitive_id = -1;
        h.hit = 0;
        h.u = 0.0;
        h.v = 0.0;
        h.front_face = 1;
    }
    h.unused = 0;
    hits[i] = h;
}
