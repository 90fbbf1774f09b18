#version 460
// Microwave wavefront over the scene's soil surfaces, in three passes over the
// rays: pass 0 starts each ray, pass 1 walks it through its specular soil
// bounces, pass 2 writes its result. The soil tables come from the soil models
// of src/microwave (rough_soil.h, fresnel_reflectivity.h, their evaluators in
// src/bindings/microwave_bindings.cpp), sampled at R incidence cosines
// mu_r = r / (R - 1), soil-major:
//   passive_soil_table: tb_h, tb_v, r_h, r_v (emitted brightness, reflectivity)
//   active_soil_table:  hh, hv, vh, vv backscatter
// material_map sends a scene material to its microwave material; values in
// [0, soil_count) are soils (the host admits no other kind yet).
//
// Passive result per ray: brightness temperatures H and V arriving at the ray
// origin, the number of soil interactions, 0. The sky seen along a ray going
// up with cosine mu is air_temperature x (1 - exp(-atmosphere_tau / mu)).
// Active result: hh, hv, vh, vv of the first soil hit (0 for a miss).
#extension GL_EXT_ray_query : require

layout(local_size_x = 64) in;

struct PrimitiveRecord { vec4 normal; int material; int pad0; int pad1; int pad2; };

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 2) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 3) readonly buffer Primitives { PrimitiveRecord primitives[]; };
layout(std430, set = 0, binding = 4) readonly buffer InstanceOffsets { int instance_offsets[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialMap { int material_map[]; };
layout(std430, set = 0, binding = 6) readonly buffer PassiveSoil { float passive_soil[]; };
layout(std430, set = 0, binding = 7) readonly buffer ActiveSoil { float active_soil[]; };
// One ray's state: origin.xyz, alive; direction.xyz, interactions; brightness h, v, throughput h, v; result.
struct RayState { vec4 origin; vec4 direction; vec4 radiance; vec4 result; float pad[24]; };
layout(std430, set = 0, binding = 18) buffer States { RayState states[]; };
layout(std430, set = 0, binding = 19) buffer Results { vec4 results[]; };

layout(push_constant) uniform Push {
    uint n_rays; uint pass_index; uint active_mode; int max_depth;
    int soil_count; int vegetation_count; int table_size; uint zero0;
    int tile_count; uint groups_x; int trunk_count; uint zero1;
    float air_temperature; float atmosphere_tau; float tile_x; float tile_y;
} pc;

// Linear interpolation of column c of a soil's table row at incidence cosine mu.
float soil_table(bool backscatter, int soil, float mu, int column) {
    const float x = clamp(mu, 0.0, 1.0) * float(pc.table_size - 1);
    const int r0 = min(int(x), pc.table_size - 2);
    const float f = x - float(r0);
    const int base = (soil * pc.table_size + r0) * 4 + column;
    const float a = backscatter ? active_soil[base] : passive_soil[base];
    const float b = backscatter ? active_soil[base + 4] : passive_soil[base + 4];
    return a + (b - a) * f;
}

float sky_temperature(float mu) {
    if (!(mu > 0.0)) return pc.air_temperature;
    return pc.air_temperature * (1.0 - exp(-pc.atmosphere_tau / mu));
}

void main() {
    const uint i = (gl_WorkGroupID.y * pc.groups_x + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (i >= pc.n_rays) return;
    if (pc.pass_index == 0u) {
        states[i].origin = vec4(origins[i].xyz, 1.0);
        states[i].direction = vec4(normalize(directions[i].xyz), 0.0);
        states[i].radiance = vec4(0.0, 0.0, 1.0, 1.0);
        states[i].result = vec4(0.0);
        return;
    }
    if (pc.pass_index == 2u) {
        results[i] = states[i].result;
        return;
    }
    vec3 o = states[i].origin.xyz;
    vec3 d = states[i].direction.xyz;
    vec4 radiance = states[i].radiance;
    int interactions = 0;
    vec4 result = vec4(0.0);
    while (true) {
        rayQueryEXT q;
        rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xFF, o, 1e-4, d, 1e30);
        while (rayQueryProceedEXT(q)) {
        }
        if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) {
            if (pc.active_mode == 0u) {
                const float t_sky = sky_temperature(d.z);
                radiance.xy += radiance.zw * t_sky;
            }
            break;
        }
        const int g = instance_offsets[rayQueryGetIntersectionInstanceCustomIndexEXT(q, true)] +
                      rayQueryGetIntersectionPrimitiveIndexEXT(q, true);
        const vec3 position = o + rayQueryGetIntersectionTEXT(q, true) * d;
        vec3 n = primitives[g].normal.xyz;
        if (dot(n, d) > 0.0) n = -n;
        const float mu = min(abs(dot(d, n)), 1.0);
        const int soil = material_map[primitives[g].material];
        ++interactions;
        if (soil < 0 || soil >= pc.soil_count) break;
        if (pc.active_mode != 0u) {
            result = vec4(soil_table(true, soil, mu, 0), soil_table(true, soil, mu, 1), soil_table(true, soil, mu, 2),
                          soil_table(true, soil, mu, 3));
            break;
        }
        // Soil emission plus the specular reflection of what arrives from the mirror direction.
        radiance.xy += radiance.zw * vec2(soil_table(false, soil, mu, 0), soil_table(false, soil, mu, 1));
        radiance.zw *= vec2(soil_table(false, soil, mu, 2), soil_table(false, soil, mu, 3));
        if (interactions >= pc.max_depth) break;
        d = reflect(d, n);
        o = position + 2e-4 * n;
    }
    if (pc.active_mode == 0u) result = vec4(radiance.xy, float(interactions), 0.0);
    states[i].result = result;
}
