// World normals of a hit on an instanced triangle (surface_hit.h). The host
// packs each instance's NormalTransform (normal_transform_of) as its cofactor
// rows times the inverse determinant; a singular transform never reaches a
// shader, since packing refuses it.

// ---- surface_hit.h ---------------------------------------------------------
struct NormalTransform { vec3 rows[3]; };

NormalTransform normal_transform_of(vec4 packed_rows[3]) {
    NormalTransform t;
    t.rows[0] = packed_rows[0].xyz;
    t.rows[1] = packed_rows[1].xyz;
    t.rows[2] = packed_rows[2].xyz;
    return t;
}

vec3 apply_normal_transform(NormalTransform t, vec3 n) {
    return vec3(dot(t.rows[0], n), dot(t.rows[1], n), dot(t.rows[2], n));
}

vec3 normalized_or(vec3 v, vec3 fallback) {
    const float len = length(v);
    if (!(len > 0.0) || isinf(len) || isnan(len)) {
        return fallback;
    }
    return (1.0 / len) * v;
}

vec3 winding_normal(vec3 v0, vec3 v1, vec3 v2) {
    return cross(v1 - v0, v2 - v0);
}

vec3 world_face_normal(NormalTransform t, vec3 winding) {
    return normalized_or(apply_normal_transform(t, winding), vec3(0.0, 0.0, 1.0));
}

vec3 world_shading_normal(NormalTransform t, vec3 n0, vec3 n1, vec3 n2, vec2 uv, vec3 geometric) {
    const vec3 interpolated = (1.0 - uv.x - uv.y) * n0 + uv.x * n1 + uv.y * n2;
    return normalized_or(apply_normal_transform(t, interpolated), geometric);
}

// Sets the face side seen along `direction` and turns both normals to the
// side the ray came from.
void orient_surface_normals(out bool back_face, inout vec3 geometric, inout vec3 shading, vec3 direction) {
    back_face = dot(direction, geometric) > 0.0;
    if (back_face) {
        geometric = -geometric;
    }
    if (dot(geometric, shading) < 0.0) {
        shading = -shading;
    }
}

// ---- the caller's ids of a committed ray-query hit ---------------------------
// Triangles and instances reach the acceleration structures in a spatial order
// (src/vulkan/scene_acceleration.cpp). An instance's custom index is the
// caller's instance; the primitive order buffer, which the including shader
// binds at PRIMITIVE_ORDER_BINDING, maps a built triangle back to its mesh
// triangle: entry k below the instance count is where instance k's block
// starts, and block entry b is the mesh triangle built b-th.
layout(std430, set = 0, binding = PRIMITIVE_ORDER_BINDING) readonly buffer PrimitiveOrder { uint primitive_order[]; };

// Cull masks of the top level: its instances have bit 1; the copies of a
// periodic scene's instances shifted by one tile (bit 2) are seen only by the
// walks that wrap at the tile faces, and report the instance they copy.
const uint SCENE_INSTANCES = 0x01u;
const uint TILED_SCENE = 0x03u;

int hit_instance(rayQueryEXT q) {
    return rayQueryGetIntersectionInstanceCustomIndexEXT(q, true);
}

// turbid_copy_key of periodic_tile.h: the instance a turbid walk takes a tile
// copy of a volume meeting its own copies for, the copy's shift index (1 to 8)
// above the instance's 24 bits. Such a copy carries it as its record offset.
const int COPY_KEY_BITS = 24;
const int COPY_KEY_LIMIT = 1 << COPY_KEY_BITS;

int copy_key(int instance, int shift_index) {
    return shift_index > 0 && instance >= 0 && instance < COPY_KEY_LIMIT ? instance | (shift_index << COPY_KEY_BITS)
                                                                         : instance;
}

// The instance a key names, and the shift index of its copy (0: the instance itself).
int key_instance(int key) {
    return key < 0 ? key : key & (COPY_KEY_LIMIT - 1);
}

int key_shift(int key) {
    return key < 0 ? 0 : key >> COPY_KEY_BITS;
}

// The key of the committed hit of q, and of its candidate.
int hit_key(rayQueryEXT q) {
    return copy_key(rayQueryGetIntersectionInstanceCustomIndexEXT(q, true),
                    int(rayQueryGetIntersectionInstanceShaderBindingTableRecordOffsetEXT(q, true)));
}

int candidate_key(rayQueryEXT q) {
    return copy_key(rayQueryGetIntersectionInstanceCustomIndexEXT(q, false),
                    int(rayQueryGetIntersectionInstanceShaderBindingTableRecordOffsetEXT(q, false)));
}

int hit_primitive(rayQueryEXT q) {
    const uint block = primitive_order[rayQueryGetIntersectionInstanceCustomIndexEXT(q, true)];
    return int(primitive_order[block + uint(rayQueryGetIntersectionPrimitiveIndexEXT(q, true))]);
}
