#version 460
// Microwave wavefront in three passes over the rays: pass 0 starts each ray,
// pass 1 walks it through the scene, pass 2 writes its result.
//
// Microwave materials: material_map sends a scene material to index m;
// [0, S) are soils, [S, S + V) vegetation, [S + V, S + V + T) trunks, any
// other value no microwave material (a black body at air temperature).
// Response tables are sampled at R cosines mu_r = r / (R - 1) and are read by
// linear interpolation; they come from the host models of src/microwave:
//   passive_soil_table [S][R]: tb_h, tb_v, r_h, r_v (rough-soil emission)
//   active_soil_table  [S][R]: hh, hv, vh, vv backscatter
//   smooth_soil_table  [S][R]: smooth Fresnel G_h, G_v (specular ground bounce
//                              of an active ray)
//   dihedral_ground_table [S][R]: coherent ground reflectivity G exp(-(2 k s mu)^2), h, v
//   trunk_response_table  [T][R]: bark tb_h, tb_v, r_h, r_v
//   trunk_dihedral_scattering [T][257][256]: h, v trunk-ground power without the
//       ground reflectivity, for level ground, at the downward cosine k / 256 of
//       the incident direction and its azimuth 2 pi j / 256.
// Vegetation record (8 floats): nadir optical depth tau, single-scattering
// albedo omega, temperature; the rest unused. A vegetation surface is a layer
// crossed at cosine mu with transmissivity t = exp(-tau / mu); it emits
// (1 - omega)(1 - t) T. Trunk record: radius, length, moisture, temperature,
// axis x, y, z, unused.
// lut_info record of vegetation v (record v) or trunk k (record V + k):
// Mueller offset, n_cti, n_cts, n_dphi, cosine-CDF offset, azimuth-CDF offset,
// two unused words. The Mueller table holds row-major 4 x 4 matrices in the
// (I_v, I_h, U, V) basis at [cti][cts][dphi]: cti on n_cti nodes over [-1, 1]
// (the vertical cosine of the travelling direction), cts and dphi on n_cts
// bins over [-1, 1] and n_dphi bins over [0, 2 pi) (the new direction). The
// cosine CDF per cti and the azimuth CDF per (cti, cts) are cumulative over
// the bins of the unpolarised phase (m00 + m01 + m10 + m11) / 2, which is
// normalised to mean 1 over the sphere. Records whose tables do not fit in the
// buffers count as having none.
//
// Passive: result = tb_h, tb_v arriving at the ray origin, surfaces met, 0.
// A vegetation layer with a table scatters omega (1 - t) of what passes into
// a direction sampled from its CDFs; a trunk with a table sends its reflected
// part into a sampled direction instead of the mirror one. The sky seen going
// up at cosine mu is air_temperature (1 - exp(-atmosphere_tau / mu)).
// Active: result = hh, hv, vh, vv of the monostatic return: the backscatter of
// the first soil, omega mu (1 - t^2) / 2 x Mueller(back) of each vegetation
// layer crossed, and the trunk-ground double bounce of a trunk met going
// down, each times the two-way transmissivity before it. With max_depth > 1 a
// ray leaving a soil goes on in the mirror direction, weighted by G_h, G_v.
// origin.w seeds the ray's random numbers; direction.w is not read.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64) in;

struct PrimitiveRecord { vec4 normal; int material; int pad0; int pad1; int pad2; };
struct LutInfo { uint mueller; uint n_cti; uint n_cts; uint n_dphi; uint cosine; uint azimuth; uint pad0; uint pad1; };

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 2) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 3) readonly buffer Primitives { PrimitiveRecord primitives[]; };
layout(std430, set = 0, binding = 4) readonly buffer InstanceOffsets { int instance_offsets[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialMap { int material_map[]; };
layout(std430, set = 0, binding = 6) readonly buffer PassiveSoil { float passive_soil[]; };
layout(std430, set = 0, binding = 7) readonly buffer ActiveSoil { float active_soil[]; };
layout(std430, set = 0, binding = 8) readonly buffer SmoothSoil { float smooth_soil[]; };
layout(std430, set = 0, binding = 9) readonly buffer Vegetation { vec4 vegetation[]; };
layout(std430, set = 0, binding = 10) readonly buffer Luts { LutInfo lut_info[]; };
layout(std430, set = 0, binding = 11) readonly buffer Mueller { float mueller[]; };
layout(std430, set = 0, binding = 12) readonly buffer CosineCdf { float cosine_cdf[]; };
layout(std430, set = 0, binding = 13) readonly buffer AzimuthCdf { float azimuth_cdf[]; };
layout(std430, set = 0, binding = 14) readonly buffer TrunkResponse { float trunk_response[]; };
layout(std430, set = 0, binding = 15) readonly buffer Trunks { vec4 trunks[]; };
layout(std430, set = 0, binding = 16) readonly buffer TrunkDihedral { float trunk_dihedral[]; };
layout(std430, set = 0, binding = 17) readonly buffer DihedralGround { float dihedral_ground[]; };
// One ray's state: origin.xyz, random state; direction.xyz, surfaces met;
// brightness h, v, weight h, v; result.
struct RayState { vec4 origin; vec4 direction; vec4 radiance; vec4 result; float pad[24]; };
layout(std430, set = 0, binding = 18) buffer States { RayState states[]; };
layout(std430, set = 0, binding = 19) buffer Results { vec4 results[]; };

#define PRIMITIVE_ORDER_BINDING 20
#include "surface_hit.glsl"

layout(push_constant) uniform Push {
    uint n_rays; uint pass_index; uint active_mode; int max_depth;
    int soil_count; int vegetation_count; int table_size; uint zero0;
    int tile_count; uint groups_x; int trunk_count;
    uint first_group;  // of this dispatch, in the whole run
    float air_temperature; float atmosphere_tau; float tile_x; float tile_y;
    float scene_bottom; float scene_top; uint zero2; uint zero3;
} pc;

const float PI = 3.14159265358979;
const int DIHEDRAL_COSINES = 257;
const int DIHEDRAL_AZIMUTHS = 256;
// Vegetation layers a ray may cross between two other surfaces.
const int MAX_CROSSINGS = 256;

// ---- random numbers --------------------------------------------------------
uint rng_state;

float next_uniform() {
    rng_state = rng_state * 747796405u + 2891336453u;
    uint word = ((rng_state >> ((rng_state >> 28u) + 4u)) ^ rng_state) * 277803737u;
    word = (word >> 22u) ^ word;
    return float(word >> 8u) * (1.0 / 16777216.0);
}

// ---- response tables -------------------------------------------------------
// Fractional row of cosine mu on the R-point grid: (lower row, weight of the next).
void table_row(float mu, out int r0, out float f) {
    const float x = clamp(mu, 0.0, 1.0) * float(pc.table_size - 1);
    r0 = min(int(x), pc.table_size - 2);
    f = x - float(r0);
}

vec4 row4(int table, int record, float mu) {
    int r0;
    float f;
    table_row(mu, r0, f);
    const int base = (record * pc.table_size + r0) * 4;
    vec4 a, b;
    for (int c = 0; c < 4; ++c) {
        if (table == 0) { a[c] = passive_soil[base + c]; b[c] = passive_soil[base + 4 + c]; }
        else if (table == 1) { a[c] = active_soil[base + c]; b[c] = active_soil[base + 4 + c]; }
        else { a[c] = trunk_response[base + c]; b[c] = trunk_response[base + 4 + c]; }
    }
    return mix(a, b, f);
}

vec2 row2(bool dihedral, int soil, float mu) {
    int r0;
    float f;
    table_row(mu, r0, f);
    const int base = (soil * pc.table_size + r0) * 2;
    const vec2 a = dihedral ? vec2(dihedral_ground[base], dihedral_ground[base + 1])
                            : vec2(smooth_soil[base], smooth_soil[base + 1]);
    const vec2 b = dihedral ? vec2(dihedral_ground[base + 2], dihedral_ground[base + 3])
                            : vec2(smooth_soil[base + 2], smooth_soil[base + 3]);
    return mix(a, b, f);
}

// Trunk-ground power (h, v) of trunk k for a wave travelling along d (d.z < 0).
vec2 trunk_dihedral_power(int k, vec3 d) {
    const float x = clamp(-d.z, 0.0, 1.0) * float(DIHEDRAL_COSINES - 1);
    const int c0 = min(int(x), DIHEDRAL_COSINES - 2);
    const float fc = x - float(c0);
    float azimuth = atan(d.y, d.x);
    if (azimuth < 0.0) azimuth += 2.0 * PI;
    const float y = azimuth / (2.0 * PI) * float(DIHEDRAL_AZIMUTHS);
    const int a0 = min(int(y), DIHEDRAL_AZIMUTHS - 1);
    const int a1 = (a0 + 1) % DIHEDRAL_AZIMUTHS;
    const float fa = y - float(a0);
    const int base = k * DIHEDRAL_COSINES * DIHEDRAL_AZIMUTHS * 2;
    vec2 corner[4];
    for (int i = 0; i < 4; ++i) {
        const int at = base + ((c0 + (i >> 1)) * DIHEDRAL_AZIMUTHS + ((i & 1) == 0 ? a0 : a1)) * 2;
        corner[i] = vec2(trunk_dihedral[at], trunk_dihedral[at + 1]);
    }
    return mix(mix(corner[0], corner[1], fa), mix(corner[2], corner[3], fa), fc);
}

// ---- scattering tables -----------------------------------------------------
// Whether offset + a b c x per stays within length, without overflow.
bool fits(uint offset, uint a, uint b, uint c, uint per, uint length) {
    if (a == 0u || b == 0u || c == 0u) return false;
    uint count = per;
    if (a > 0xFFFFFFFFu / count) return false;
    count *= a;
    if (b > 0xFFFFFFFFu / count) return false;
    count *= b;
    if (c > 0xFFFFFFFFu / count) return false;
    count *= c;
    return offset <= uint(length) && count <= uint(length) - offset;
}

bool has_table(int record) {
    const LutInfo l = lut_info[record];
    return fits(l.mueller, l.n_cti, l.n_cts, l.n_dphi, 16u, uint(mueller.length())) &&
           fits(l.cosine, l.n_cti, l.n_cts, 1u, 1u, uint(cosine_cdf.length())) &&
           fits(l.azimuth, l.n_cti, l.n_cts, l.n_dphi, 1u, uint(azimuth_cdf.length()));
}

uint cti_node(LutInfo l, float cosine) {
    if (l.n_cti == 1u) return 0u;
    return min(uint(round((clamp(cosine, -1.0, 1.0) + 1.0) * 0.5 * float(l.n_cti - 1u))), l.n_cti - 1u);
}

// Bin of a cumulative distribution of n entries from base, for a uniform number.
uint sample_bin(bool cosine, uint base, uint n) {
    const float total = cosine ? cosine_cdf[base + n - 1u] : azimuth_cdf[base + n - 1u];
    const float u = next_uniform() * total;
    for (uint k = 0u; k + 1u < n; ++k) {
        const float c = cosine ? cosine_cdf[base + k] : azimuth_cdf[base + k];
        if (u < c) return k;
    }
    return n - 1u;
}

// Samples a new direction from the table of record and returns the
// polarisation transfer of the sampled bin, the Mueller block over the
// sampled phase, rows and columns h, v: (hh, hv, vh, vv).
vec4 scatter_from_table(int record, inout vec3 d) {
    const LutInfo l = lut_info[record];
    const uint i = cti_node(l, d.z);
    const uint k = sample_bin(true, l.cosine + i * l.n_cts, l.n_cts);
    const uint j = sample_bin(false, l.azimuth + (i * l.n_cts + k) * l.n_dphi, l.n_dphi);
    const float cts = clamp(-1.0 + (float(k) + next_uniform()) * 2.0 / float(l.n_cts), -1.0, 1.0);
    const float dphi = (float(j) + next_uniform()) * 2.0 * PI / float(l.n_dphi);
    const float azimuth = (abs(d.x) + abs(d.y) > 1e-12 ? atan(d.y, d.x) : 0.0) + dphi;
    const float s = sqrt(max(1.0 - cts * cts, 0.0));
    d = vec3(s * cos(azimuth), s * sin(azimuth), cts);
    const uint m = l.mueller + ((i * l.n_cts + k) * l.n_dphi + j) * 16u;
    const float m00 = mueller[m], m01 = mueller[m + 1u], m10 = mueller[m + 4u], m11 = mueller[m + 5u];
    const float phase = 0.5 * (m00 + m01 + m10 + m11);
    if (!(phase > 0.0)) return vec4(0.0);
    return vec4(m11, m10, m01, m00) / phase;
}

// Weights w (hh, hv, vh, vv: output polarisation, polarisation carried) times transfer a.
vec4 chain(vec4 w, vec4 a) {
    return vec4(w.x * a.x + w.y * a.z, w.x * a.y + w.y * a.w, w.z * a.x + w.w * a.z, w.z * a.y + w.w * a.w);
}

// Brightness (h, v) that weights w give to an emission e (h, v).
vec2 weighted(vec4 w, vec2 e) { return vec2(w.x * e.x + w.y * e.y, w.z * e.x + w.w * e.y); }

// Backscatter Mueller block of record for a wave travelling along d: hh, hv, vh, vv.
vec4 table_backscatter(int record, vec3 d) {
    const LutInfo l = lut_info[record];
    const uint i = cti_node(l, d.z);
    const float cts = -d.z;
    const uint k = min(uint(max((cts + 1.0) * 0.5 * float(l.n_cts), 0.0)), l.n_cts - 1u);
    const uint j = min(uint(0.5 * float(l.n_dphi)), l.n_dphi - 1u);
    const uint m = l.mueller + ((i * l.n_cts + k) * l.n_dphi + j) * 16u;
    return vec4(mueller[m + 5u], mueller[m + 4u], mueller[m + 1u], mueller[m]);
}

// ---- tracing ---------------------------------------------------------------
#include "ray_offset.glsl"

struct Hit { bool hit; vec3 position; vec3 normal; int material; };

#include "tile_crossing.glsl"

bool tiled() { return pc.tile_count >= 1 && pc.tile_x > 0.0 && pc.tile_y > 0.0; }

// Whether a ray at o along d stays above the scene (or below it) for good.
bool leaves_height_range(vec3 o, vec3 d) {
    const float margin = height_range_margin(pc.scene_bottom, pc.scene_top);
    return (d.z >= 0.0 && o.z > pc.scene_top + margin) || (d.z <= 0.0 && o.z < pc.scene_bottom - margin);
}

// Closest surface along (o, d), across the tiles of a repetitive scene: those
// the ray needs to pass through the scene's heights and up to tile_count more
// (tile_crossing_counts). Each tile is traced up to the face the ray leaves it
// through (tile_column_segment_end) with the tile copies of the geometry that
// crosses a face; a ray that came in through a face starts just behind it
// (tile_entry_back_off).
Hit trace(vec3 o, vec3 d) {
    Hit h;
    h.hit = false;
    const vec2 tile = vec2(pc.tile_x, pc.tile_y);
    const bool moves = abs(d.x) > 1e-8 || abs(d.y) > 1e-8;
    TileStretch stretch = tile_stretch(o);
    for (int crossings = 0, c = 0;; ++c) {
        if (c > 0) {
            if (!tiled() || !moves) break;
            const bool counts = tile_crossing_counts(o, d, tile, pc.scene_bottom, pc.scene_top);
            if (!tile_crossing_allowed(counts, crossings, pc.tile_count)) break;
            crossings += counts ? 1 : 0;
            o = tile_stretch_next(stretch, d, tile);
            if (leaves_height_range(o, d)) break;
        }
        rayQueryEXT q;
        vec3 from = o;
        float back_off = 0.0;
        if (c > 0) {
            back_off = tile_entry_back_off(o, d, tile);
            from -= back_off * d;
        }
        const float t_max = tiled() ? back_off + tile_column_segment_end(o, d, tile) : 1e30;
        rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, TILED_SCENE, from, c > 0 ? 0.0 : 1e-4, d, t_max);
        while (rayQueryProceedEXT(q)) {
        }
        if (rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
            const int g = instance_offsets[hit_instance(q)] + hit_primitive(q);
            h.hit = true;
            h.position = from + rayQueryGetIntersectionTEXT(q, true) * d;
            h.normal = primitives[g].normal.xyz;
            if (dot(h.normal, d) > 0.0) h.normal = -h.normal;
            h.material = material_map[primitives[g].material];
            return h;
        }
    }
    return h;
}

bool is_soil(int m) { return m >= 0 && m < pc.soil_count; }
bool is_vegetation(int m) { return m >= pc.soil_count && m < pc.soil_count + pc.vegetation_count; }
bool is_trunk(int m) {
    return m >= pc.soil_count + pc.vegetation_count && m < pc.soil_count + pc.vegetation_count + pc.trunk_count;
}

float layer_transmissivity(int v, float mu) { return exp(-vegetation[2 * v].x / max(mu, 1e-3)); }

float sky_temperature(float mu) {
    if (!(mu > 0.0)) return pc.air_temperature;
    return pc.air_temperature * (1.0 - exp(-pc.atmosphere_tau / mu));
}

// Two-way transmissivity of the vegetation between o and the first other
// surface along d, and that surface.
Hit through_vegetation(vec3 o, vec3 d, out float two_way) {
    two_way = 1.0;
    for (int crossing = 0; crossing < MAX_CROSSINGS; ++crossing) {
        const Hit h = trace(o, d);
        if (!h.hit || !is_vegetation(h.material)) return h;
        const float t = layer_transmissivity(h.material - pc.soil_count, abs(dot(d, h.normal)));
        two_way *= t * t;
        o = offset_along(h.position, -h.normal);
    }
    Hit none;
    none.hit = false;
    return none;
}

// Passive path: brightness (h, v) arriving at o against d.
vec2 passive_path(vec3 o, vec3 d, out int surfaces) {
    vec2 tb = vec2(0.0);
    vec4 weight = vec4(1.0, 0.0, 0.0, 1.0);
    const vec2 air = vec2(pc.air_temperature);
    surfaces = 0;
    int bounces = 0;
    int crossings = 0;
    while (true) {
        const Hit h = trace(o, d);
        if (!h.hit) return tb + weighted(weight, vec2(sky_temperature(d.z)));
        ++surfaces;
        const float mu = min(abs(dot(d, h.normal)), 1.0);
        if (is_vegetation(h.material)) {
            const int v = h.material - pc.soil_count;
            const vec4 record = vegetation[2 * v];
            const float t = layer_transmissivity(v, mu);
            tb += weighted(weight, vec2((1.0 - record.y) * (1.0 - t) * record.z));
            const float scattered = has_table(v) ? max(record.y, 0.0) * (1.0 - t) : 0.0;
            const float kept = t + scattered;
            weight *= kept;
            o = offset_along(h.position, -h.normal);
            if (scattered > 0.0 && next_uniform() * kept < scattered) {
                weight = chain(weight, scatter_from_table(v, d));
                o = offset_ray_origin(h.position, h.normal, d);
            }
            if (++crossings > MAX_CROSSINGS) return tb + weighted(weight, air);
            continue;
        }
        vec4 response;
        int table = -1;
        if (is_soil(h.material)) {
            response = row4(0, h.material, mu);
        } else if (is_trunk(h.material)) {
            const int k = h.material - pc.soil_count - pc.vegetation_count;
            response = row4(2, k, mu);
            if (has_table(pc.vegetation_count + k)) table = pc.vegetation_count + k;
        } else {
            return tb + weighted(weight, air);
        }
        tb += weighted(weight, response.xy);
        weight *= response.zwzw;
        if (++bounces >= pc.max_depth) return tb + weighted(weight, air);
        crossings = 0;
        if (table >= 0) {
            weight = chain(weight, scatter_from_table(table, d));
        } else {
            d = reflect(d, h.normal);
        }
        o = offset_ray_origin(h.position, h.normal, d);
    }
    return tb;
}

// Active path: hh, hv, vh, vv returned to o from a wave sent along d.
vec4 active_path(vec3 o, vec3 d) {
    vec4 sigma = vec4(0.0);
    vec2 weight = vec2(1.0);  // one-way h, v
    int bounces = 0;
    int crossings = 0;
    while (true) {
        const Hit h = trace(o, d);
        if (!h.hit) break;
        const float mu = min(abs(dot(d, h.normal)), 1.0);
        const vec4 two_way = vec4(weight.x * weight.x, weight.x * weight.y, weight.y * weight.x, weight.y * weight.y);
        if (is_vegetation(h.material)) {
            const int v = h.material - pc.soil_count;
            const float t = layer_transmissivity(v, mu);
            if (has_table(v)) {
                const float omega = vegetation[2 * v].y;
                sigma += two_way * table_backscatter(v, d) * (omega * mu * (1.0 - t * t) * 0.5);
            }
            weight *= t;
            o = offset_along(h.position, -h.normal);
            if (++crossings > MAX_CROSSINGS) break;
            continue;
        }
        if (is_soil(h.material)) {
            sigma += two_way * row4(1, h.material, mu);
            if (++bounces >= pc.max_depth) break;
            weight *= row2(false, h.material, mu);
            d = reflect(d, h.normal);
            o = offset_along(h.position, h.normal);
            crossings = 0;
            continue;
        }
        if (is_trunk(h.material) && d.z < 0.0) {
            // The trunk sends the wave down to the ground, which returns it along -d.
            const int k = h.material - pc.soil_count - pc.vegetation_count;
            const vec3 g = vec3(-d.x, -d.y, d.z);
            float ground_way;
            const Hit ground = through_vegetation(offset_ray_origin(h.position, h.normal, g), g, ground_way);
            if (ground.hit && is_soil(ground.material)) {
                const float mu_g = max(abs(dot(g, ground.normal)), 1e-3);
                const vec2 power = trunk_dihedral_power(k, d) * row2(true, ground.material, mu_g) * ground_way;
                sigma += two_way * vec4(power.x, 0.0, 0.0, power.y);
            }
        }
        break;
    }
    return sigma;
}

void main() {
    const uint group = pc.first_group + gl_WorkGroupID.y * pc.groups_x + gl_WorkGroupID.x;
    const uint i = group * 64u + gl_LocalInvocationID.x;
    if (i >= pc.n_rays) return;
    if (pc.pass_index == 0u) {
        vec3 o = origins[i].xyz;
        // A repetitive scene repeats its tile: move the ray by whole tiles so
        // that it enters the scene's heights inside it.
        if (tiled()) {
            const vec3 d0 = normalize(directions[i].xyz);
            const vec3 r = o.z > pc.scene_top && d0.z < -1e-8 ? o + ((pc.scene_top - o.z) / d0.z) * d0 : o;
            o.x -= floor(r.x / pc.tile_x) * pc.tile_x;
            o.y -= floor(r.y / pc.tile_y) * pc.tile_y;
        }
        const uint seed = floatBitsToUint(origins[i].w) * 2654435761u ^ (i * 2246822519u + 374761393u);
        states[i].origin = vec4(o, uintBitsToFloat(seed));
        states[i].direction = vec4(normalize(directions[i].xyz), 0.0);
        states[i].radiance = vec4(0.0, 0.0, 1.0, 1.0);
        states[i].result = vec4(0.0);
        return;
    }
    if (pc.pass_index == 2u) {
        results[i] = states[i].result;
        return;
    }
    const vec3 o = states[i].origin.xyz;
    const vec3 d = states[i].direction.xyz;
    rng_state = floatBitsToUint(states[i].origin.w);
    if (pc.active_mode != 0u) {
        states[i].result = active_path(o, d);
    } else {
        int surfaces;
        const vec2 tb = passive_path(o, d, surfaces);
        states[i].radiance = vec4(tb, 1.0, 1.0);
        states[i].result = vec4(tb, float(surfaces), 0.0);
    }
}
