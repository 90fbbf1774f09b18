#version 460
#extension GL_GOOGLE_include_directive : require
// Adaptive orientation field of a turbid state: per owner an octree of
// cells (depth 0 to 10) over the owner's bounds, 4 x 8 orientation bins per
// cell. Samples are keyed by (owner, 30-bit octant path), sorted by a
// bitonic network, and every cell is the range of sorted samples that share
// its path prefix; cells are numbered in depth-first order per owner.
// Host twin: turbid/state/turbid_field_topology.h.

#include "turbid_field_grid.glsl"

layout(local_size_x = 128) in;

layout(std430, set = 0, binding = 0) readonly buffer Samples { uint sample_words[]; };  // 24 words each
layout(std430, set = 0, binding = 1) readonly buffer Values { float state_values[]; };
layout(std430, set = 0, binding = 2) readonly buffer Offsets { uvec2 owner_offsets[]; };
struct Cell {
    uvec2 morton;
    uint parent;
    uint owner;
    uint depth;
    uint sample_count;
};
layout(std430, set = 0, binding = 3) buffer Cells { Cell cells[]; };
layout(std430, set = 0, binding = 4) readonly buffer Bounds { float bounds[]; };  // 8 per owner
struct Bin {
    float weight;
    float source_mean;
    float direct_mean;
    float diffuse_mean;
    float source_second_moment;
    float source_variance;
    uint sample_count;
    uint zero;
};
layout(std430, set = 0, binding = 5) buffer Bins { Bin bins[]; };
layout(std430, set = 0, binding = 6) buffer ScanA { uint scan_a[]; };
layout(std430, set = 0, binding = 7) buffer ScanB { uint scan_b[]; };
layout(std430, set = 0, binding = 8) buffer Ranges { uvec4 ranges[]; };
layout(std430, set = 0, binding = 9) buffer Status { uint status[]; };
layout(std430, set = 0, binding = 10) buffer Keys { uint keys[]; };  // path, owner, sample

layout(push_constant) uniform Push {
    uint mode;
    uint sample_count;
    uint owner_count;
    uint capacity;
    uint source_field;
    uint direct_field;
    uint diffuse_field;
    uint leaf_cap;
    uint word8;
    uint word9;
    uint word10;
    uint word11;
} pc;

const uint no_parent = 0xFFFFFFFFu;

uint invocation() {
    return gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
}

uint first_of(uint owner) { return owner_offsets[owner].x; }
uint end_of(uint owner) { return owner_offsets[owner + 1u].x; }

vec3 sample_vec(uint s, uint word) {
    const uint at = 24u * s + word;
    return vec3(uintBitsToFloat(sample_words[at]), uintBitsToFloat(sample_words[at + 1u]),
                uintBitsToFloat(sample_words[at + 2u]));
}

float sample_weight(uint s) { return uintBitsToFloat(sample_words[24u * s + 8u]); }

uint owner_path(vec3 p, uint owner) {
    const uint at = 8u * owner;
    return octant_path(p, vec3(bounds[at], bounds[at + 1u], bounds[at + 2u]),
                       vec3(bounds[at + 4u], bounds[at + 5u], bounds[at + 6u]));
}

uint sorted_path(uint i) { return keys[3u * i]; }
uint sorted_owner(uint i) { return keys[3u * i + 1u]; }

// First sorted index in [lo, hi) whose prefix at depth exceeds (upper) or
// reaches (lower) the given prefix.
uint bound(uint lo, uint hi, uint depth, uint value, bool upper) {
    while (lo < hi) {
        const uint mid = (lo + hi) / 2u;
        const uint v = prefix(sorted_path(mid), depth);
        if (v < value || (upper && v == value)) lo = mid + 1u;
        else hi = mid;
    }
    return lo;
}

uint range_count(uint f, uint e, uint path, uint depth) {
    const uint value = prefix(path, depth);
    return bound(f, e, depth, value, true) - bound(f, e, depth, value, false);
}

// Shallowest depth at which a new cell starts at sorted index i (11: none).
uint start_depth(uint i, uint f) {
    if (i == f) return 0u;
    const uint x = sorted_path(i) ^ sorted_path(i - 1u);
    if (x == 0u) return max_depth + 1u;
    return max_depth - uint(findMSB(x)) / 3u;
}

// Owners without samples right before owner o; their roots precede o's cells.
uint empty_before(uint o) {
    uint k = 0u;
    for (int q = int(o) - 1; q >= 0 && first_of(uint(q)) == end_of(uint(q)); --q) ++k;
    return k;
}

// Cells that start at sorted index i, from its start depth down.
uint existing_cells(uint i, uint f, uint e, uint first_depth) {
    uint count = 0u;
    const uint path = sorted_path(i);
    for (uint d = first_depth; d <= max_depth; ++d) {
        if (d > 0u && range_count(f, e, path, d - 1u) <= pc.leaf_cap) break;
        ++count;
    }
    return count;
}

uint inclusive(uint i) { return pc.word8 == 0u ? scan_a[i] : scan_b[i]; }
uint exclusive(uint i) { return i == 0u ? 0u : inclusive(i - 1u); }

// Device index of the first cell that starts at sorted index i.
uint cell_base(uint i, uint owner) {
    const uint f = first_of(owner);
    return exclusive(i) + (i == f ? empty_before(owner) : 0u);
}

bool key_greater(uint a, uint b) {
    const uvec3 x = uvec3(keys[3u * a + 1u], keys[3u * a], keys[3u * a + 2u]);  // owner, path, sample
    const uvec3 y = uvec3(keys[3u * b + 1u], keys[3u * b], keys[3u * b + 2u]);
    if (x.x != y.x) return x.x > y.x;
    if (x.y != y.y) return x.y > y.y;
    return x.z > y.z;
}

void main() {
    const uint t = invocation();
    if (pc.mode == 0u) {
        if (t >= pc.capacity * 32u) return;
        bins[t] = Bin(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0u, 0u);
        if (t % 32u == 0u) cells[t / 32u] = Cell(uvec2(0u), no_parent, no_parent, 0u, 0xFFFFFFFFu);
        return;
    }
    if (pc.mode == 1u) {
        if (t >= pc.sample_count) return;
        uint lo = 0u, hi = pc.owner_count;
        while (hi - lo > 1u) {
            const uint mid = (lo + hi) / 2u;
            if (first_of(mid) <= t) lo = mid;
            else hi = mid;
        }
        keys[3u * t] = owner_path(sample_vec(t, 2u), lo);
        keys[3u * t + 1u] = lo;
        keys[3u * t + 2u] = t;
        return;
    }
    if (pc.mode == 2u) {
        // Bitonic step: word 8 block size, word 9 stride, word 10 set on the
        // first step of a block (compare mirrored pairs). Min goes low.
        const uint k = pc.word8, j = pc.word9;
        uint a, b;
        if (pc.word10 != 0u) {
            const uint half_k = k / 2u;
            const uint block = t / half_k, off = t % half_k;
            a = block * k + off;
            b = block * k + k - 1u - off;
        } else {
            a = (t / j) * 2u * j + t % j;
            b = a + j;
        }
        if (b >= pc.sample_count || !key_greater(a, b)) return;
        for (uint w = 0u; w < 3u; ++w) {
            const uint x = keys[3u * a + w];
            keys[3u * a + w] = keys[3u * b + w];
            keys[3u * b + w] = x;
        }
        return;
    }
    if (pc.mode == 3u) {
        if (t >= pc.sample_count) return;
        atomicAdd(status[1], 1u);
        const uint o = sorted_owner(t);
        const uint f = first_of(o), e = end_of(o);
        const uint d0 = start_depth(t, f);
        uint count = d0 > max_depth ? 0u : existing_cells(t, f, e, d0);
        if (count > 0u) {
            const uint deepest = d0 + count - 1u;
            if (deepest == max_depth && range_count(f, e, sorted_path(t), max_depth) > pc.leaf_cap) {
                atomicExchange(status[0], 1u);
            }
        }
        if (t == f) count += empty_before(o);
        scan_a[t] = count;
        return;
    }
    if (pc.mode == 4u) {
        if (t >= pc.sample_count) return;
        atomicAdd(status[2], 1u);
        const uint stride = pc.word9;
        if (pc.word8 == 0u) scan_b[t] = scan_a[t] + (t >= stride ? scan_a[t - stride] : 0u);
        else scan_a[t] = scan_b[t] + (t >= stride ? scan_b[t - stride] : 0u);
        return;
    }
    if (pc.mode == 5u) {
        if (t >= pc.owner_count) return;
        const uint f = first_of(t), e = end_of(t);
        uint first, used;
        if (e > f) {
            first = exclusive(f) + empty_before(t);
            used = inclusive(e - 1u) - first;
        } else {
            int previous = int(t) - 1;
            while (previous >= 0 && first_of(uint(previous)) == end_of(uint(previous))) --previous;
            uint next = t + 1u;
            while (next < pc.owner_count && first_of(next) == end_of(next)) ++next;
            const uint base = next < pc.owner_count ? exclusive(first_of(next)) : inclusive(pc.sample_count - 1u);
            first = base + uint(int(t) - previous - 1);
            used = 1u;
            if (first < pc.capacity) cells[first] = Cell(uvec2(0u), no_parent, t, 0u, 0u);
        }
        ranges[t] = uvec4(first, used, used, 0u);
        if (first + used > pc.capacity) atomicCompSwap(status[0], 0u, 2u);
        if (t == pc.owner_count - 1u) status[4] = first + used;
        return;
    }
    if (pc.mode == 6u) {
        if (t >= pc.sample_count) return;
        atomicAdd(status[3], 1u);
        const uint o = sorted_owner(t);
        const uint f = first_of(o), e = end_of(o);
        const uint d0 = start_depth(t, f);
        if (d0 > max_depth) return;
        const uint count = existing_cells(t, f, e, d0);
        const uint base = cell_base(t, o);
        const uint path = sorted_path(t);
        for (uint c = 0u; c < count; ++c) {
            const uint d = d0 + c;
            const uint index = base + c;
            if (index >= pc.capacity) break;
            uint parent = no_parent;
            if (d > 0u) {
                if (c > 0u) {
                    parent = index - 1u;
                } else {
                    const uint s = bound(f, e, d - 1u, prefix(path, d - 1u), false);
                    parent = cell_base(s, o) + (d - 1u - start_depth(s, f));
                }
            }
            cells[index] = Cell(uvec2(prefix(path, d), 0u), parent, o, d, range_count(f, e, path, d));
        }
        return;
    }
    if (pc.mode == 7u) {
        if (t >= pc.capacity * 32u || status[0] != 0u) return;
        const uint c = t / 32u, b = t % 32u;
        if (c >= status[4]) return;
        const Cell cell = cells[c];
        const uint f = first_of(cell.owner), e = end_of(cell.owner);
        const uint value = cell.morton.x;
        const uint lo = bound(f, e, cell.depth, value, false);
        const uint hi = bound(f, e, cell.depth, value, true);
        const uint n = pc.sample_count;
        float weight = 0.0, source = 0.0, direct = 0.0, diffuse = 0.0, second = 0.0;
        uint count = 0u;
        for (uint j = lo; j < hi; ++j) {
            const uint s = keys[3u * j + 2u];
            if (orientation_bin(sample_vec(s, 5u)) != b) continue;
            const float w = sample_weight(s);
            const float p = state_values[s];
            const float q = 1.0 - p;
            const float ss = state_values[(1u + pc.source_field) * n + s];
            const float sh = state_values[(15u + pc.source_field) * n + s];
            weight += w;
            source += w * (p * ss + q * sh);
            direct += w * (p * state_values[(1u + pc.direct_field) * n + s] +
                           q * state_values[(15u + pc.direct_field) * n + s]);
            diffuse += w * (p * state_values[(1u + pc.diffuse_field) * n + s] +
                            q * state_values[(15u + pc.diffuse_field) * n + s]);
            second += w * (p * ss * ss + q * sh * sh);
            ++count;
        }
        Bin result = Bin(weight, 0.0, 0.0, 0.0, 0.0, 0.0, count, 0u);
        if (weight > 0.0) {
            result.source_mean = source / weight;
            result.direct_mean = direct / weight;
            result.diffuse_mean = diffuse / weight;
            result.source_second_moment = second / weight;
            result.source_variance = max(0.0, result.source_second_moment - result.source_mean * result.source_mean);
        }
        bins[t] = result;
    }
}
