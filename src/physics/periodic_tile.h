#pragma once

// Where a ray leaves the periodic tile [0, tile_x] x [0, tile_y] through one
// of its four side faces, and where it comes back in.

#include <math.h>
#include <stdint.h>

#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

namespace tile_detail {

// fminf and fmaxf for numbers, without their out-of-line call on the host.
VORA_HD inline float smaller(float a, float b) { return b < a ? b : a; }
VORA_HD inline float larger(float a, float b) { return a < b ? b : a; }
// The same where a NaN gives the other number, as fminf and fmaxf do.
VORA_HD inline float smaller_number(float a, float b) { return b < a || a != a ? b : a; }
VORA_HD inline float larger_number(float a, float b) { return a < b || a != a ? b : a; }

// a b + c rounded once, where a b + c is exact in doubles (a b always is; the
// sums below are differences of nearly equal numbers or a product's own
// rounding): fmaf on a device, a double sum on the host, whose baseline has no
// fused multiply-add and calls fmaf out of line.
VORA_HD inline float exact_fma(float a, float b, float c) {
#if defined(__CUDA_ARCH__)
    return fmaf(a, b, c);
#else
    return static_cast<float>(static_cast<double>(a) * static_cast<double>(b) + static_cast<double>(c));
#endif
}

}  // namespace tile_detail

struct TileExit {
    float distance;
    int32_t axis;  // 0 an x face, 1 a y face, -1 none
};

// Whether a tile face at distance t along the ray counts as its exit: a face
// behind the ray only beyond 1e-4, so a ray starting on a face leaves through
// the opposite one; the face ahead from -1e-4 on (at distance 0 when the ray
// starts on it or just past it), so no ray near the face it heads for is lost.
VORA_HD inline bool tile_face_counts(float t, bool ahead) {
    constexpr float min_distance = 1e-4f;
    return ahead ? t > -min_distance : t > min_distance;
}

// A tie keeps the x face.
VORA_HD inline TileExit periodic_tile_exit_distance(float3 origin, float3 dir, float tile_x, float tile_y) {
    using tile_detail::larger;
    constexpr float none = 1e16f;
    TileExit exit{none, -1};
    if (tile_x <= 0.0f || tile_y <= 0.0f) {
        return exit;
    }
    // A face behind the ray counts only from an origin beyond it, which the
    // origin's side of the face tells without the quotient: from within, its
    // distance is 0 or negative.
    if (fabsf(dir.x) > 1e-8f) {
        if (dir.x < 0.0f || !(origin.x >= 0.0f)) {
            const float a = -origin.x / dir.x;
            if (tile_face_counts(a, dir.x < 0.0f)) {
                exit.distance = tile_detail::smaller(larger(a, 0.0f), none);
                if (a < none) {
                    exit.axis = 0;
                }
            }
        }
        if (dir.x > 0.0f || !(origin.x <= tile_x)) {
            const float b = (tile_x - origin.x) / dir.x;
            if (tile_face_counts(b, dir.x > 0.0f) && larger(b, 0.0f) < exit.distance) {
                exit = TileExit{larger(b, 0.0f), 0};
            }
        }
    }
    if (fabsf(dir.y) > 1e-8f) {
        if (dir.y < 0.0f || !(origin.y >= 0.0f)) {
            const float c = -origin.y / dir.y;
            if (tile_face_counts(c, dir.y < 0.0f) && larger(c, 0.0f) < exit.distance) {
                exit = TileExit{larger(c, 0.0f), 1};
            }
        }
        if (dir.y > 0.0f || !(origin.y <= tile_y)) {
            const float e = (tile_y - origin.y) / dir.y;
            if (tile_face_counts(e, dir.y > 0.0f) && larger(e, 0.0f) < exit.distance) {
                exit = TileExit{larger(e, 0.0f), 1};
            }
        }
    }
    return exit;
}

// A walk's next segment in a periodic scene. While the walk has tile crossings
// left, the segment ends at the tile face the ray leaves through (exit; axis -1
// otherwise): nothing beyond that face is traced, the walk wraps there and goes
// on from the opposite face. A ray that came in through a face starts on no
// surface, so it is traced from distance 0. The trace reaches past the face by
// the rounding of the exit point (tile_face_reach), so that a surface lying in
// the face, met there rather than from the face it wraps onto, is not lost.
struct TileSegment {
    TileExit exit{1e16f, -1};
    float t_min = 1e-4f;
    float t_max = 1e30f;
};

// How far along d past the exit distance a hit may lie and still be on the
// tile face: 1e-4 (the distance no trace looks nearer than) and a few float
// steps of the face's coordinate, across the face.
VORA_HD inline float tile_face_reach(float3 d, TileExit exit, float tile_x, float tile_y) {
    constexpr float float_steps = 4.0f * 1.1920929e-7f;
    const float across = tile_detail::larger(fabsf(exit.axis == 0 ? d.x : d.y), 1e-3f);
    return 1e-4f + float_steps * (exit.distance + (exit.axis == 0 ? tile_x : tile_y) / across);
}

VORA_HD inline TileSegment tile_segment(float3 o, float3 d, bool wraps, float tile_x, float tile_y,
                                        bool from_tile_face) {
    TileSegment segment;
    segment.t_min = from_tile_face ? 0.0f : 1e-4f;
    if (wraps) {
        const TileExit exit = periodic_tile_exit_distance(o, d, tile_x, tile_y);
        if (exit.axis >= 0) {
            segment.exit = exit;
            segment.t_max = exit.distance + tile_face_reach(d, exit, tile_x, tile_y);
        }
    }
    return segment;
}

// The segment of a walk that traces the whole ray from o along d rather than
// a bounded path (the microwave rays): it ends where the ray leaves the
// tile's column, through the face it heads for along each axis it moves
// along (at distance 0 when o lies past that face), which is where
// TileStretch::next_tile moves it on, and reaches past that face by the
// rounding of the exit point (tile_face_reach), so a surface lying in the
// face or its tile copy in the opposite face is met there. A ray from outside
// the column (moved by whole tiles so that it crosses the scene's heights
// over the tile) is traced across it. 1e30 for a ray that moves along neither
// axis.
VORA_HD inline float tile_column_segment_end(float3 o, float3 d, float tile_x, float tile_y) {
    using tile_detail::larger;
    TileExit exit{1e30f, -1};
    if (fabsf(d.x) > 1e-8f) {
        exit = TileExit{larger(((d.x > 0.0f ? tile_x : 0.0f) - o.x) / d.x, 0.0f), 0};
    }
    if (fabsf(d.y) > 1e-8f) {
        const float distance = larger(((d.y > 0.0f ? tile_y : 0.0f) - o.y) / d.y, 0.0f);
        if (distance < exit.distance) {
            exit = TileExit{distance, 1};
        }
    }
    return exit.axis < 0 ? 1e30f : exit.distance + tile_face_reach(d, exit, tile_x, tile_y);
}

// A medium boundary this close before the tile face that ends a segment is
// passed as the tile crossing: a medium whose side lies on the face goes on
// in the next tile.
inline constexpr float boundary_on_tile_face = 5e-4f;

// Whether the walk wraps at the face that ends its segment: when nothing was
// hit up to the face, or the hit is a medium boundary lying on the face (its
// normal across the face; a face that only meets the tile face there, such as
// a bottom in the ground's plane, is crossed where it is).
VORA_HD inline bool tile_face_ends_segment(const TileSegment& segment, bool hit, float t_hit, bool medium_boundary,
                                           float3 normal) {
    if (segment.exit.axis < 0) {
        return false;
    }
    if (!hit) {
        return true;
    }
    const float across = segment.exit.axis == 0 ? normal.x : normal.y;
    return medium_boundary && segment.exit.distance <= t_hit + boundary_on_tile_face &&
           across * across > 0.81f * dot(normal, normal);
}

// The copies of one placed geometry (bounds lo..hi) that a periodic scene
// shows inside its tile besides the geometry itself: shifted by one tile in x,
// y or both, where the geometry crosses a tile face. Geometry as wide as the
// tile or wider along an axis that reaches further than one tile past a face
// is a layer there, which repeats edge to edge (tile_axis_shifts). A turbid
// volume's copies that meet or overlap it are volumes of their own
// (meets_own_copies).
struct TileCopies {
    int32_t count = 0;
    float3 shift[8] = {};
};

// How far geometry spanning lo..hi along an axis may lie past a tile face and
// still count as lying within it: a few float steps of its largest coordinate,
// the rounding of its placement, whatever the tile's size.
VORA_HD inline float tile_face_margin(float lo, float hi) {
    constexpr float float_steps = 4.0f * 1.1920929e-7f;  // 4 x FLT_EPSILON: 4 to 8 steps
    return float_steps * tile_detail::larger_number(fabsf(lo), fabsf(hi));
}

// How far back along d a walk that traces the whole ray starts again after
// coming into the tile through a face at o: by the rounding of geometry
// lying in that face (tile_face_margin) across it, traced from 0, so a surface
// lying in the face is met however its coordinate rounded.
VORA_HD inline float tile_entry_back_off(float3 o, float3 d, float tile_x, float tile_y) {
    const bool x_face = o.x == 0.0f || o.x == tile_x;
    return tile_face_margin(0.0f, x_face ? tile_x : tile_y) / fabsf(x_face ? d.x : d.y);
}

// Whether geometry spanning lo..hi along an axis with tiles of size reaches
// no further than one tile past a face.
VORA_HD inline bool within_neighbour_tile(float lo, float hi, float size) {
    const float margin = tile_face_margin(lo, hi);
    return lo >= -size - margin && hi <= 2.0f * size + margin;
}

VORA_HD inline bool tile_layer(float lo, float hi, float size) {
    return hi - lo >= size && !within_neighbour_tile(lo, hi, size);
}

// Whether the copies shifted by one tile show all of the geometry's repetition
// in the tile: along each axis it is a layer or reaches no further than one
// tile past a face.
// A turbid volume is no layer: each of its copies adds its extinction, so it
// must reach no further than one tile past a face along either axis.
VORA_HD inline bool within_neighbour_tiles(float3 lo, float3 hi, float tile_x, float tile_y, bool volume = false) {
    return ((!volume && tile_layer(lo.x, hi.x, tile_x)) || within_neighbour_tile(lo.x, hi.x, tile_x)) &&
           ((!volume && tile_layer(lo.y, hi.y, tile_y)) || within_neighbour_tile(lo.y, hi.y, tile_y));
}

// The shifts along an axis of tiles of size, besides none, whose copies of
// geometry spanning lo..hi (margin: its tile_face_margin) show in the tile:
// one tile either way where it crosses a face; for a layer not covering the
// tile, the shift that brings its start into [0, size) and the one a tile
// below, whose copies cover the tile edge to edge.
struct TileAxisShifts {
    int32_t count = 0;
    float shift[2] = {};
};

VORA_HD inline TileAxisShifts tile_axis_shifts(float lo, float hi, float size, float margin) {
    TileAxisShifts out;
    if (!tile_layer(lo, hi, size)) {
        if (lo < -margin || hi <= margin) {
            out.shift[out.count++] = size;
        }
        if (hi > size + margin || lo >= size - margin) {
            out.shift[out.count++] = -size;
        }
        return out;
    }
    if (lo <= margin && hi >= size - margin) {
        return out;
    }
    const float onto = -floorf(lo / size) * size;
    if (onto != 0.0f) {
        out.shift[out.count++] = onto;
    }
    if (lo + onto > margin && onto != size) {
        out.shift[out.count++] = onto - size;
    }
    return out;
}

VORA_HD inline TileCopies tile_copies(float3 lo, float3 hi, float tile_x, float tile_y) {
    TileCopies copies;
    if (!(tile_x > 0.0f) || !(tile_y > 0.0f) || !(lo.x <= hi.x)) {
        return copies;
    }
    // A copy shifted by +1 tile reaches in when the geometry lies below 0, one shifted by -1 when past the tile.
    // Geometry lying in a face is seen from both tiles it borders: its copy lies in the opposite face, where a
    // ray leaves the tile before it wraps onto the face the geometry lies in.
    const TileAxisShifts x = tile_axis_shifts(lo.x, hi.x, tile_x, tile_face_margin(lo.x, hi.x));
    const TileAxisShifts y = tile_axis_shifts(lo.y, hi.y, tile_y, tile_face_margin(lo.y, hi.y));
    const float x_shift[3] = {0.0f, x.shift[0], x.shift[1]};
    const float y_shift[3] = {0.0f, y.shift[0], y.shift[1]};
    for (int i = 0; i <= x.count; ++i) {
        for (int j = 0; j <= y.count; ++j) {
            if (i != 0 || j != 0) {
                copies.shift[copies.count++] = float3{x_shift[i], y_shift[j], 0.0f};
            }
        }
    }
    return copies;
}

// The index of a copy's shift among the tile shifts a walk looks at
// (TurbidMediaTable::tile_shift): 0 none, per axis 1 for +1 tile, 2 for -1,
// the y index times 3.
VORA_HD inline int32_t tile_shift_index(float3 shift) {
    const int32_t i = shift.x > 0.0f ? 1 : (shift.x < 0.0f ? 2 : 0);
    const int32_t j = shift.y > 0.0f ? 1 : (shift.y < 0.0f ? 2 : 0);
    return i + 3 * j;
}

// Whether geometry spanning lo..hi meets or overlaps one of its copies
// (tile_copies): it is as wide as the tile, to the rounding of its
// coordinates, or wider along an axis it has copies along. A turbid volume's
// copies are then volumes of their own, each adding its extinction where it
// lies (turbid_copy_key).
VORA_HD inline bool meets_own_copies(float3 lo, float3 hi, float tile_x, float tile_y, const TileCopies& copies) {
    bool along_x = false;
    bool along_y = false;
    for (int32_t k = 0; k < copies.count; ++k) {
        along_x = along_x || copies.shift[k].x != 0.0f;
        along_y = along_y || copies.shift[k].y != 0.0f;
    }
    return (along_x && hi.x - lo.x >= tile_x - tile_face_margin(lo.x, hi.x)) ||
           (along_y && hi.y - lo.y >= tile_y - tile_face_margin(lo.y, hi.y));
}

// The instance a turbid walk takes a tile copy of a volume meeting its own
// copies for: the instance with the copy's shift index (tile_shift_index,
// 1 to 8) in the bits above turbid_copy_key_bits, so that the walk holds each
// copy apart from the volume and its other copies. Instances from
// turbid_copy_key_limit on keep their own number (their copies are then held
// as the volume).
inline constexpr int32_t turbid_copy_key_bits = 24;
inline constexpr int32_t turbid_copy_key_limit = 1 << turbid_copy_key_bits;

VORA_HD inline int32_t turbid_copy_key(int32_t instance, int32_t shift_index) {
    return shift_index > 0 && instance >= 0 && instance < turbid_copy_key_limit
               ? instance | (shift_index << turbid_copy_key_bits)
               : instance;
}

// The instance a key names, and the shift index of its copy (0: the instance itself).
VORA_HD inline int32_t turbid_key_instance(int32_t key) { return key < 0 ? key : key & (turbid_copy_key_limit - 1); }
VORA_HD inline int32_t turbid_key_shift(int32_t key) { return key < 0 ? 0 : key >> turbid_copy_key_bits; }

// Rounding allowance of a scene's height range z_min..z_max.
VORA_HD inline float height_range_margin(float z_min, float z_max) {
    return 1e-4f * (1.0f + tile_detail::larger(fabsf(z_min), fabsf(z_max)));
}

// Whether a ray from o along d stays above z_max (or below z_min) for good, so
// that it can meet nothing of a scene lying within those heights, however many
// tiles it still crosses. The margin covers the rounding of the scene's bounds.
VORA_HD inline bool leaves_heights(float z, float dz, float top, float bottom) {
    return (dz >= 0.0f && z > top) || (dz <= 0.0f && z < bottom);
}

VORA_HD inline bool ray_leaves_height_range(float3 o, float3 d, float z_min, float z_max) {
    const float margin = height_range_margin(z_min, z_max);
    return leaves_heights(o.z, d.z, z_max + margin, z_min - margin);
}

// The heights at which a scene holds geometry: a few disjoint bands sorted
// upwards, each instance's placed box widened by tile_face_margin of its
// largest coordinate (the rounding of a hit, in the tile or a copy), the
// nearest bands merged to fit (scene_height_bands). A path between two bands
// meets nothing there, in any tile. No bands: nothing known.
struct HeightBands {
    static constexpr int32_t capacity = 8;
    int32_t count = 0;
    float low[capacity] = {};
    float high[capacity] = {};
};

// Where a path at height z heading along dz can first meet a band: the
// nearest band edge ahead, or `limit` where it is nearer (the height at
// which the path leaves the scene's range). False where z lies in a band or
// no bands are known.
VORA_HD inline bool clear_up_to(const HeightBands& bands, float z, float dz, float limit, float& edge) {
    if (bands.count <= 0) {
        return false;
    }
    edge = limit;
    for (int32_t k = 0; k < bands.count; ++k) {
        if (z >= bands.low[k] && z <= bands.high[k]) {
            return false;
        }
        if (dz > 0.0f && bands.low[k] > z && bands.low[k] < edge) {
            edge = bands.low[k];
        } else if (dz < 0.0f && bands.high[k] < z && bands.high[k] > edge) {
            edge = bands.high[k];
        }
    }
    return dz > 0.0f ? z < edge : (dz < 0.0f ? z > edge : true);
}

// A ray crosses for free the tile faces it needs to leave the scene's heights
// z_min..z_max through the top or the bottom, however tall the scene and small
// the tile, when it runs at least min_free_slope off the level (|d.z| >= 0.01
// |d|, 0.57 degrees) and its mean rise per crossing is at least
// 1 / free_headway of a float32 step of the farthest height it crosses
// (free_headway times the rise moves that height: rise_moves_height): a walk's
// stretch works each point out from its start, so it gains height at every
// crossing however small its rise against a float step, and it crosses the
// tiles of a height holding no geometry in one step (cross_empty_tiles); the
// headway bounds the faces it walks through a band of geometry by 2^11 per
// float step of the band's thickness. Every crossing of a ray more level than
// that counts against the repetition count.
inline constexpr float min_free_slope = 0.01f;
inline constexpr float free_headway = 1024.0f;

// Whether a height z changes in float32 by the signed rise: measured, not
// bounded, so a rise of one float step at any altitude counts.
VORA_HD inline bool rise_moves_height(float z, float rise) {
    const float moved = z + rise;
    return moved != z;
}

// The mean rise per tile crossing of a ray along d, signed.
VORA_HD inline float rise_per_crossing(float3 d, float tile_x, float tile_y) {
    return d.z / (fabsf(d.x) / tile_x + fabsf(d.y) / tile_y);
}

// A photon crosses for free, besides, the tile faces it meets
// - above the scene's top on its way down, running at least min_free_slope
//   off the level with the headway above, or more level while its mean rise
//   per crossing itself moves the farthest height it crosses in float32: it
//   starts at most two start offsets (0.2 m) over the top, so these are few;
// - inside media whose extinction along it is at least
//   min_held_extinction_per_crossing per mean path between two faces: a leaf
//   stops it within about 1 / that many faces (a medium filling the tile lets
//   no level path out).
inline constexpr float min_held_extinction_per_crossing = 1e-3f;

// The crossing rules of a straight stretch along d through the tiles of a
// scene within heights z_min..z_max: what depends on d alone is worked out
// once, so a walk asks them at each crossing from the height alone.
struct StretchCrossings {
    float dz;
    float z_max;
    float rise;    // rise_per_crossing
    float bound;   // the height through which the ray leaves the range on its way out
    float top;     // the range's top and bottom, margin included
    float bottom;
    bool level;    // runs less than min_free_slope off the level
    bool held;     // a photon holding media of this extinction crosses for free

    VORA_HD StretchCrossings(float3 d, float tile_x, float tile_y, float z_min, float z_max,
                             float extinction = 0.0f)
        : dz(d.z), z_max(z_max), rise(rise_per_crossing(d, tile_x, tile_y)) {
        const float margin = height_range_margin(z_min, z_max);
        top = z_max + margin;
        bottom = z_min - margin;
        bound = d.z > 0.0f ? top : bottom;
        level = d.z * d.z < min_free_slope * min_free_slope * dot(d, d);
        held = extinction >= min_held_extinction_per_crossing * (fabsf(d.x) / tile_x + fabsf(d.y) / tile_y);
    }

    // Whether the next tile face that the ray crosses from height z counts
    // against the repetition count.
    VORA_HD bool counts(float z) const {
        // A ray already past the range on its way out crosses nothing for free.
        if (!((bound - z) * dz > 0.0f) || level) {
            return true;
        }
        const float far = fabsf(z) < fabsf(bound) ? bound : z;
        return !rise_moves_height(far, free_headway * rise);
    }

    // Whether the ray at height z stays above the range (or below it) for
    // good (ray_leaves_height_range).
    VORA_HD bool leaves(float z) const { return leaves_heights(z, dz, top, bottom); }

    // The same as counts for a photon holding the stretch's extinction.
    VORA_HD bool photon_counts(float z) const {
        if (held) {
            return false;
        }
        if (dz < 0.0f && z > z_max &&
            rise_moves_height(fabsf(z) < fabsf(bottom) ? bottom : z, level ? rise : free_headway * rise)) {
            return false;
        }
        return counts(z);
    }
};

// Whether the next tile face that the ray from o along d crosses counts
// against the repetition count.
VORA_HD inline bool tile_crossing_counts(float3 o, float3 d, float tile_x, float tile_y, float z_min, float z_max) {
    return StretchCrossings(d, tile_x, tile_y, z_min, z_max).counts(o.z);
}

// Whether the next tile face that a photon from o along the unit direction d,
// holding media of total extinction `extinction` along d, crosses counts
// against the repetition count.
VORA_HD inline bool photon_tile_crossing_counts(float3 o, float3 d, float tile_x, float tile_y, float z_min,
                                                float z_max, float extinction) {
    return StretchCrossings(d, tile_x, tile_y, z_min, z_max, extinction).photon_counts(o.z);
}

// Whether a photon at o above the scene's heights lo.z..hi.z on its way down
// along the unit direction d spends `remaining` counted tile crossings before
// it can meet anything, however large that count (a sun on the horizon):
// every face it crosses down to the top counts (photon_tile_crossing_counts
// with no media held), so it has spent them within (remaining + 2) / (faces
// per length) of its path; its ray past the count then runs over the scene
// and its tile copies (lo..hi widened by a tile each way) for at most their
// width. At the end of both it is still above the top, by twice its descent
// and the rounding of a hit's coordinates: it meets nothing and leaves the
// scene as any path past the count.
VORA_HD inline bool photon_spends_count_above_top(float3 o, float3 d, int32_t remaining, float tile_x, float tile_y,
                                                  float3 lo, float3 hi) {
    using tile_detail::larger;
    using tile_detail::smaller;
    if (!(d.z < 0.0f) || !(o.z > hi.z) || !(tile_x > 0.0f) || !(tile_y > 0.0f)) {
        return false;
    }
    const bool level = d.z * d.z < min_free_slope * min_free_slope * dot(d, d);
    const float crossings_per_length = fabsf(d.x) / tile_x + fabsf(d.y) / tile_y;
    const float bottom = lo.z - height_range_margin(lo.z, hi.z);
    // The height nearest 0 on the way down to the top, where a face is most readily free: there the farthest
    // height crossed is the larger of it and the bottom, and a fall moves it most readily towards 0.
    const float nearest_zero = hi.z >= 0.0f ? hi.z : (o.z <= 0.0f ? -o.z : 0.0f);
    const float rise = fabsf(rise_per_crossing(d, tile_x, tile_y));
    if (rise_moves_height(larger(nearest_zero, fabsf(bottom)), -(level ? rise : free_headway * rise))) {
        return false;
    }
    const float width = larger(hi.x + tile_x, tile_x) - smaller(lo.x - tile_x, 0.0f) + larger(hi.y + tile_y, tile_y) -
                        smaller(lo.y - tile_y, 0.0f);
    const float length =
        (static_cast<float>(remaining) + 2.0f) / crossings_per_length + width / sqrtf(d.x * d.x + d.y * d.y);
    const float rounding = 4.0f * 1.1920929e-7f * (fabsf(hi.z) + width);
    return 2.0f * -d.z * length + rounding < o.z - hi.z;
}

// Whether a walk of a periodic scene that has made `crossings` counted tile
// crossings goes on through the next tile face (counts: tile_crossing_counts).
VORA_HD inline bool tile_crossing_allowed(bool counts, int32_t crossings, int32_t repetitions) {
    return !counts || crossings < repetitions;
}

// The same for the ray from o along d, with the count test made only where it
// decides: a walk with counted crossings to spare crosses either way.
VORA_HD inline bool tile_crossing_allowed(float3 o, float3 d, int32_t crossings, int32_t repetitions, float tile_x,
                                          float tile_y, float z_min, float z_max) {
    return crossings < repetitions || !tile_crossing_counts(o, d, tile_x, tile_y, z_min, z_max);
}

// The same for a photon holding media of total extinction `extinction` along d.
VORA_HD inline bool photon_tile_crossing_allowed(float3 o, float3 d, int32_t crossings, int32_t repetitions,
                                                 float tile_x, float tile_y, float z_min, float z_max,
                                                 float extinction) {
    return crossings < repetitions || !photon_tile_crossing_counts(o, d, tile_x, tile_y, z_min, z_max, extinction);
}

// A float and the rounding error it leaves, for the sums below: pairs keep
// about twice the bits of a float.
struct FloatPair {
    float hi;
    float lo;
};

VORA_HD inline FloatPair two_sum(float a, float b) {
    const float s = a + b;
    const float b_part = s - a;
    return {s, (a - (s - b_part)) + (b - b_part)};
}

VORA_HD inline FloatPair two_product(float a, float b) {
    const float p = a * b;
    return {p, tile_detail::exact_fma(a, b, -p)};
}

// Share of the tile by which the rounding of a wrapped point's height may move
// the path before the walk traces the tile from the exact line
// (TileStretch::place_trace_origin): 2^-16.
inline constexpr float trace_origin_share = 1.0f / 65536.0f;

// A straight stretch of a walk across tiles: its start in the tile, the whole
// tiles it has moved along x and y, and the distance t from its start to the
// last point next_tile returned. Each crossing works its point out from the
// start and these counts in float pairs, so no rounding adds up over the
// crossings: the point is the exact one to the rounding of its own coordinates.
struct TileStretch {
    float3 start{};
    float3 d{};
    float inverse_x = 0.0f;  // 1 / d.x (0 when it does not move along x), set at the first crossing
    float inverse_y = 0.0f;
    int32_t ix = 0;
    int32_t iy = 0;
    FloatPair t{0.0f, 0.0f};
    // Where the walk traces the tile that next_tile entered from, and the
    // distance along d from there to the face it came in through
    // (place_trace_origin).
    float3 trace_origin{};
    float trace_entry = 0.0f;
#if !defined(__CUDA_ARCH__)
    // On the host, the distances from the start to the next face along x and
    // y (double_face_distance), worked out at the first crossing and again
    // only along the axis crossed, which alone changes them.
    bool primed = false;
    double next_x = 0.0;
    double next_y = 0.0;
#endif

    VORA_HD TileStretch() {}
    VORA_HD TileStretch(float3 o, float3 direction) : start(o), d(direction), trace_origin(o) {}

    // Distance from the start to the face through which the stretch leaves
    // the tile it has reached along one axis (1e30 when it does not move, 0
    // when the start lies past that face).
    // The quotient by d is its product by the inverse, made exact to the pair
    // by the remainder.
    VORA_HD static FloatPair face_distance(float start, float direction, float inverse, int32_t moved, float size) {
        if (!(fabsf(direction) > 1e-8f)) {
            return {1e30f, 0.0f};
        }
        const FloatPair face = two_product(static_cast<float>(direction > 0.0f ? moved + 1 : moved), size);
        const FloatPair along = two_sum(face.hi, -start);
        const float hi = along.hi * inverse;
        const float lo = (tile_detail::exact_fma(-hi, direction, along.hi) + (along.lo + face.lo)) * inverse;
        // A start just past the face it heads for (a hit found there, by the
        // reach past the face) leaves through it at once, never behind itself.
        if (hi + lo < 0.0f) {
            return {0.0f, 0.0f};
        }
        return {hi, lo};
    }

    // start + t d - moved tiles along one axis, rounded once.
    VORA_HD float coordinate(float origin, float direction, int32_t moved, float size) const {
        const FloatPair travel = two_product(t.hi, direction);
        const FloatPair shift = two_product(static_cast<float>(moved), size);
        const FloatPair a = two_sum(origin, travel.hi);
        const FloatPair b = two_sum(a.hi, -shift.hi);
        return b.hi + (((a.lo + b.lo) + (travel.lo + t.lo * direction)) - shift.lo);
    }

    // start + t d along z, rounded once, and what the rounding left.
    VORA_HD FloatPair height() const {
        const FloatPair travel = two_product(t.hi, d.z);
        const FloatPair a = two_sum(start.z, travel.hi);
        return two_sum(a.hi, a.lo + (travel.lo + t.lo * d.z));
    }

    // Moves the stretch into the next tile it enters and returns its point
    // there, on the face it came in through.
    VORA_HD float3 next_tile(float tile_x, float tile_y) {
#if !defined(__CUDA_ARCH__)
        // On the host doubles give the same point in a few instructions: each
        // distance and point rounded once from terms exact in doubles, to
        // 2^-53 of the distance walked, far within the rounding of one tile.
        if (!primed) {
            next_x = double_face_distance(start.x, d.x, ix, tile_x);
            next_y = double_face_distance(start.y, d.y, iy, tile_y);
            primed = true;
        }
        const bool y_face = next_y < next_x;
        const double along = y_face ? next_y : next_x;
        const float along_hi = static_cast<float>(along);
        t = FloatPair{along_hi, static_cast<float>(along - static_cast<double>(along_hi))};
        const double exact_z = static_cast<double>(start.z) + along * static_cast<double>(d.z);
        const float z = static_cast<float>(exact_z);
        const float residual = static_cast<float>(exact_z - static_cast<double>(z));
        if (y_face) {
            iy += d.y > 0.0f ? 1 : -1;
            next_y = double_face_distance(start.y, d.y, iy, tile_y);
            return place_trace_origin(
                float3{double_coordinate(start.x, d.x, along, ix, tile_x), d.y > 0.0f ? 0.0f : tile_y, z}, residual,
                tile_x, tile_y);
        }
        ix += d.x > 0.0f ? 1 : -1;
        next_x = double_face_distance(start.x, d.x, ix, tile_x);
        return place_trace_origin(
            float3{d.x > 0.0f ? 0.0f : tile_x, double_coordinate(start.y, d.y, along, iy, tile_y), z}, residual, tile_x,
            tile_y);
#else
        // Before the first crossing both counts are 0, never after it.
        if (ix == 0 && iy == 0) {
            inverse_x = fabsf(d.x) > 1e-8f ? 1.0f / d.x : 0.0f;
            inverse_y = fabsf(d.y) > 1e-8f ? 1.0f / d.y : 0.0f;
        }
        const FloatPair tx = face_distance(start.x, d.x, inverse_x, ix, tile_x);
        const FloatPair ty = face_distance(start.y, d.y, inverse_y, iy, tile_y);
        const bool y_face = (ty.hi - tx.hi) + (ty.lo - tx.lo) < 0.0f;
        if (y_face) {
            t = ty;
            iy += d.y > 0.0f ? 1 : -1;
        } else {
            t = tx;
            ix += d.x > 0.0f ? 1 : -1;
        }
        // The crossed coordinate is the face's.
        const FloatPair z = height();
        if (y_face) {
            return place_trace_origin(float3{coordinate(start.x, d.x, ix, tile_x), d.y > 0.0f ? 0.0f : tile_y, z.hi},
                                      z.lo, tile_x, tile_y);
        }
        return place_trace_origin(float3{d.x > 0.0f ? 0.0f : tile_x, coordinate(start.y, d.y, iy, tile_y), z.hi},
                                  z.lo, tile_x, tile_y);
#endif
    }

    // The face point's height is the exact one rounded: the rounding moves
    // the path across the tile by |residual| |d_xy| / |d.z|, and every path
    // that comes in within one float step of height onto the same point (on
    // a 1 cm tile at 4,000 m, sun at 80 degrees, 7 points a tile, 1.4 mm
    // apart). Where that exceeds trace_origin_share of the tile, the walk is
    // traced from the point of the exact line at the nearest height a float
    // holds before the face (trace_entry before it, on the side the ray comes
    // from); elsewhere from the face point. Returns the face point.
    VORA_HD float3 place_trace_origin(float3 face, float residual, float tile_x, float tile_y) {
        trace_origin = face;
        trace_entry = 0.0f;
        const float across = fabsf(d.x) + fabsf(d.y);
        if (!(fabsf(residual) * across > trace_origin_share * tile_detail::smaller(tile_x, tile_y) * fabsf(d.z))) {
            return face;
        }
        // The exact height is face.z + residual; the float height behind it along d is face.z itself or the
        // next float away from the direction of travel.
        float z = face.z;
        if (residual * d.z < 0.0f) {
            z = nextafterf(z, d.z < 0.0f ? 1e38f : -1e38f);
        }
        const float along = ((z - face.z) - residual) / d.z;
        trace_origin = float3{face.x + along * d.x, face.y + along * d.y, z};
        trace_entry = -along;
        return face;
    }

    // The count of tiles moved along one axis once the stretch has crossed
    // every face before the distance reach from its start (never fewer than
    // moved), in doubles: a face the walk would put at reach or beyond by the
    // rounding of its distance is left out.
    VORA_HD static double moved_before(float start, float direction, int32_t moved, float size, double reach) {
        if (!(fabsf(direction) > 1e-8f)) {
            return moved;
        }
        const bool up = direction > 0.0f;
        const double x = (static_cast<double>(start) + reach * static_cast<double>(direction)) / size;
        double m = up ? ceil(x) - 1.0 : floor(x);
        if (up ? !(m > moved) : !(m < moved)) {
            return moved;
        }
        if (fabs(m) < 1073741824.0 &&
            double_face_distance(start, direction, static_cast<int32_t>(up ? m - 1.0 : m + 1.0), size) >= reach) {
            m += up ? -1.0 : 1.0;
        }
        return m;
    }

    // Moves the stretch on, without its points, across the faces it crosses
    // before the distance reach from its start but the last of them, which
    // next_tile then crosses as a walk would (the same point): the counts
    // moved along x and y once all are crossed (moved_before), within 2^30.
    VORA_HD void skip_to(double moved_x, double moved_y, float tile_x, float tile_y) {
#if defined(__CUDA_ARCH__)
        if (ix == 0 && iy == 0) {
            inverse_x = fabsf(d.x) > 1e-8f ? 1.0f / d.x : 0.0f;
            inverse_y = fabsf(d.y) > 1e-8f ? 1.0f / d.y : 0.0f;
        }
#endif
        const int32_t x = static_cast<int32_t>(moved_x);
        const int32_t y = static_cast<int32_t>(moved_y);
        const int32_t step_x = d.x > 0.0f ? 1 : -1;
        const int32_t step_y = d.y > 0.0f ? 1 : -1;
        // The last face crossed: of two at one distance the walk crosses the x face first.
        const double last_x = x != ix ? double_face_distance(start.x, d.x, x - step_x, tile_x) : -1.0;
        const double last_y = y != iy ? double_face_distance(start.y, d.y, y - step_y, tile_y) : -1.0;
        ix = last_y >= last_x ? x : x - step_x;
        iy = last_y >= last_x ? y - step_y : y;
#if !defined(__CUDA_ARCH__)
        next_x = double_face_distance(start.x, d.x, ix, tile_x);
        next_y = double_face_distance(start.y, d.y, iy, tile_y);
        primed = true;
#endif
    }

    // Moves the stretch on by whole tiles along x and y, without its points:
    // its next crossing is then the one a walk makes there.
    VORA_HD void move_tiles(int32_t x, int32_t y, float tile_x, float tile_y) {
        ix += x;
        iy += y;
#if !defined(__CUDA_ARCH__)
        next_x = double_face_distance(start.x, d.x, ix, tile_x);
        next_y = double_face_distance(start.y, d.y, iy, tile_y);
        primed = true;
#endif
    }

    // face_distance in doubles: (face - start) is exact there, the quotient rounded once.
    VORA_HD static double double_face_distance(float start, float direction, int32_t moved, float size) {
        if (!(fabsf(direction) > 1e-8f)) {
            return 1e30;
        }
        const double face = static_cast<double>(direction > 0.0f ? moved + 1 : moved) * static_cast<double>(size);
        const double along = (face - static_cast<double>(start)) / static_cast<double>(direction);
        return along < 0.0 ? 0.0 : along;
    }

    // coordinate in doubles: start + t d - moved tiles, rounded once to a float.
    VORA_HD static float double_coordinate(float start, float direction, double along, int32_t moved, float size) {
        const double shift = static_cast<double>(moved) * static_cast<double>(size) - static_cast<double>(start);
        return static_cast<float>(along * static_cast<double>(direction) - shift);
    }
};

// What a walk does at the face its stretch crosses next, from height z
// (cross_empty_tiles).
enum class EmptyTiles : int32_t { none, skipped, ran_out };

// A walk along its stretch, at height z and allowed to cross the next face,
// crosses the tiles before the height where it can first meet geometry
// (clear_up_to: a band or the range's exit) in one step: in them it meets
// nothing. The count is charged every face crossed, as if each were walked
// (the same rule holds for all of them: a photon over the top whose rule may
// change on the way, or that runs within min_free_slope of the level there,
// walks them); a walk
// that would pass the count in them leaves the scene there (ran_out).
// Otherwise the stretch is moved on to its last face before that height,
// which the walk then crosses as usual (skipped, every face but that one
// charged), or left where it is when that is the next face (none). A walk
// that would move more than 2^30 tiles there leaves the scene too.
VORA_HD inline EmptyTiles cross_empty_tiles(TileStretch& s, const HeightBands& bands, const StretchCrossings& rules,
                                            bool photon, float z, int32_t& crossings, int32_t repetitions,
                                            float tile_x, float tile_y) {
    float edge = 0.0f;
    if (!clear_up_to(bands, z, s.d.z, s.d.z > 0.0f ? rules.top : rules.bottom, edge)) {
        return EmptyTiles::none;
    }
    // Over the top a photon's rule changes with the height, at most once between two heights of one sign.
    if (photon && z > rules.z_max &&
        (rules.level || !(z * edge > 0.0f) || rules.photon_counts(z) != rules.photon_counts(edge))) {
        return EmptyTiles::none;
    }
    const double reach = s.d.z != 0.0f ? (static_cast<double>(edge) - static_cast<double>(s.start.z)) /
                                             static_cast<double>(s.d.z)
                                       : 1e300;
    const double x = TileStretch::moved_before(s.start.x, s.d.x, s.ix, tile_x, reach);
    const double y = TileStretch::moved_before(s.start.y, s.d.y, s.iy, tile_y, reach);
    const double faces = fabs(x - s.ix) + fabs(y - s.iy);
    if (!(faces >= 2.0)) {
        return EmptyTiles::none;
    }
    const bool counts = photon ? rules.photon_counts(z) : rules.counts(z);
    if (counts && faces > static_cast<double>(repetitions) - static_cast<double>(crossings)) {
        return EmptyTiles::ran_out;
    }
    if (!(fabs(x) < 1073741824.0) || !(fabs(y) < 1073741824.0)) {
        return EmptyTiles::ran_out;
    }
    s.skip_to(x, y, tile_x, tile_y);
    crossings += counts ? static_cast<int32_t>(faces) - 1 : 0;
    return EmptyTiles::skipped;
}

// Where a walk along d comes back into the tile after leaving it through a
// face: the next point of the stretch it is on (on_stretch: it came in
// through a face and has not turned since), or of a new one from o.
VORA_HD inline float3 wrap_along_stretch(TileStretch& stretch, bool on_stretch, float3 o, float3 d, float tile_x,
                                         float tile_y) {
    if (!on_stretch) {
        stretch = TileStretch(o, d);
    }
    return stretch.next_tile(tile_x, tile_y);
}

// Moves a ray's walk from o along d, which leaves its tile through a face,
// on into the next tile where it may meet anything (the tiles before it
// crossed at once: cross_empty_tiles), along its stretch (a new one from o
// unless on_stretch), charging the faces that count; o becomes the point
// where it comes in. False when the walk leaves the scene instead: it passes
// its count in empty tiles, or comes in above (below) the scene's heights
// heading up (down).
VORA_HD inline bool wrap_ray_walk(TileStretch& stretch, bool on_stretch, float3& o, float3 d, int32_t& crossings,
                                  int32_t repetitions, const HeightBands& bands, float tile_x, float tile_y,
                                  float z_min, float z_max) {
    if (!on_stretch) {
        stretch = TileStretch(o, d);
    }
    const StretchCrossings rules(d, tile_x, tile_y, z_min, z_max);
    if (cross_empty_tiles(stretch, bands, rules, false, o.z, crossings, repetitions, tile_x, tile_y) ==
        EmptyTiles::ran_out) {
        return false;
    }
    crossings += rules.counts(o.z) ? 1 : 0;
    o = stretch.next_tile(tile_x, tile_y);
    return !rules.leaves(o.z);
}

// The segment of a walk's ray from o along d, traced with
// trace(origin, d, t_min, t_max), which returns a hit with its distance in t:
// where the walk came in through a tile face onto the stretch's last point
// (on_face), from the stretch's trace origin, the distance still measured
// from o (elsewhere the entry is 0, which moves no distance). One hit is
// returned on every path, so it is made where the caller keeps it.
template <typename Trace>
VORA_HD inline auto trace_tile_segment(const TileStretch& stretch, bool on_face, float3 o, float3 d,
                                       const TileSegment& segment, Trace&& trace) -> decltype(trace(o, d, 0.0f, 0.0f)) {
    const float entry = on_face ? stretch.trace_entry : 0.0f;
    auto hit = trace(on_face ? stretch.trace_origin : o, d, segment.t_min + entry, segment.t_max + entry);
    hit.t -= entry;
    return hit;
}

// Length of a shadow ray that may cross the whole periodic scene.
inline constexpr float periodic_ray_length = 1e16f;

// Rounding of the plain float sums below, with room to spare.
inline constexpr float stretch_plain_rounding = 16.0f * 1.1920929e-7f;

// No more than the distance from a stretch's start to the face it leaves
// its tile through along one axis (TileStretch::face_distance) in plain
// floats, less their rounding; 1e30 when it does not move along the axis.
VORA_HD inline float stretch_face_distance_at_least(float start, float direction, int32_t moved, float size) {
    if (!(fabsf(direction) > 1e-8f)) {
        return 1e30f;
    }
    const float face = static_cast<float>(direction > 0.0f ? moved + 1 : moved) * size;
    return (face - start) / direction - stretch_plain_rounding * (fabsf(face) + fabsf(start)) / fabsf(direction);
}

// Whether the point at which the stretch enters its next tile lies beyond
// the scene's heights on its way out (ray_leaves_height_range there), told
// in plain floats: true only where their rounding cannot change the answer,
// so a walk that leaves there is spared the exact point; false leaves it to
// next_tile and that test.
VORA_HD inline bool stretch_leaves_height_range(const TileStretch& s, float tile_x, float tile_y, float z_min,
                                                float z_max) {
    const float tx = stretch_face_distance_at_least(s.start.x, s.d.x, s.ix, tile_x);
    const float ty = stretch_face_distance_at_least(s.start.y, s.d.y, s.iy, tile_y);
    const float nearer = tx < ty ? tx : ty;
    if (!(nearer < 1e29f)) {
        return false;
    }
    // The point lies at least this far along d: z moves away from the start by as much or more.
    const float t = nearer > 0.0f ? nearer : 0.0f;
    const float z = s.start.z + t * s.d.z;
    const float slack = stretch_plain_rounding * (fabsf(s.start.z) + fabsf(t * s.d.z));
    const float margin = height_range_margin(z_min, z_max);
    return (s.d.z >= 0.0f && z - slack > z_max + margin) || (s.d.z <= 0.0f && z + slack < z_min - margin);
}

// A level ray whose course across the tiles closes on itself: after moving
// p tiles along x and q along y, p and q at most max_closed_round (exactly:
// p tile_x |d.y| = q tile_y |d.x|, both products exact in doubles), it comes
// back to its start's place in the tile, higher by the rise of one round.
// A component of 1e-8 or less is none the walk follows (it crosses no face
// along it): the course runs along the other axis and that component moves
// the ray across it, as the rise moves it up. Every round after the first
// crosses the tiles the first crossed, between the first round's line and the
// last one's; where the distance the ray drifts off its course over its whole
// count (and the reach of its last trace) is within the rounding of its own
// crossing points (4 float steps of the tile's size), a round in between
// meets only what the first or the last meets, but for a surface lying within
// that distance of the course. The walk then skips the rounds in between
// (skip_closed_rounds), charged every face. none: no such course.
inline constexpr int32_t max_closed_round = 16;

struct ClosedRound {
    int32_t x = 0;  // tiles moved along x and y in one round, signed; both 0: none
    int32_t y = 0;
};

VORA_HD inline ClosedRound closed_round(float3 d, int32_t repetitions, float tile_x, float tile_y) {
    ClosedRound round;
    if (!(d.z * d.z < min_free_slope * min_free_slope * dot(d, d)) || !(tile_x > 0.0f) || !(tile_y > 0.0f)) {
        return round;
    }
    // The components the walk follows (TileStretch, beyond 1e-8), and the one it drifts along across its course.
    const double ax = fabsf(d.x) > 1e-8f ? fabs(static_cast<double>(d.x)) : 0.0;
    const double ay = fabsf(d.y) > 1e-8f ? fabs(static_cast<double>(d.y)) : 0.0;
    if (ax == 0.0 && ay == 0.0) {
        return round;
    }
    const double across = ax == 0.0 ? static_cast<double>(d.x) : (ay == 0.0 ? static_cast<double>(d.y) : 0.0);
    // The fewest tiles along x that take the course a whole number of tiles along y.
    const double x_span = static_cast<double>(tile_x) * ay;
    const double y_span = static_cast<double>(tile_y) * ax;
    int32_t p = ax == 0.0 ? 0 : 1;
    int32_t q = ay == 0.0 ? 0 : 1;
    bool closes = p == 0 || q == 0;
    for (int32_t k = 1; !closes && k <= max_closed_round; ++k) {
        const double whole = nearbyint(k * x_span / y_span);
        if (whole >= 1.0 && whole <= max_closed_round && k * x_span == whole * y_span) {
            p = k;
            q = static_cast<int32_t>(whole);
            closes = true;
        }
    }
    if (!closes) {
        return round;
    }
    const double length = p > 0 ? p * static_cast<double>(tile_x) / ax : q * static_cast<double>(tile_y) / ay;
    const double rounds = static_cast<double>(repetitions) / (p + q) + 6.0;
    const double margin = 4.0 * 1.1920929e-7 * static_cast<double>(tile_detail::smaller(tile_x, tile_y));
    if (!(sqrt(static_cast<double>(d.z) * d.z + across * across) * rounds * length <= margin)) {
        return round;
    }
    round.x = d.x > 0.0f ? p : -p;
    round.y = d.y > 0.0f ? q : -q;
    return round;
}

// Whether a level ray at height z along d, with `remaining` counted tile
// crossings left, meets nothing in any tile it may still cross: it lies
// between the heights that hold geometry (clear_up_to) and its drift along z
// over those crossings, and the reach of its last trace, falls short of the
// nearest band edge ahead. Such a walk ends at once, as one past its count.
VORA_HD inline bool level_course_meets_nothing(const HeightBands& bands, float z, float3 d, int32_t remaining,
                                               float tile_x, float tile_y) {
    float edge = 0.0f;
    if (!(d.z * d.z < min_free_slope * min_free_slope * dot(d, d)) ||
        !clear_up_to(bands, z, d.z, d.z > 0.0f ? 1e30f : -1e30f, edge)) {
        return false;
    }
    const double faces_per_length = fabs(static_cast<double>(d.x)) / tile_x + fabs(static_cast<double>(d.y)) / tile_y;
    const double length = (static_cast<double>(remaining > 0 ? remaining : 0) + 2.0) / faces_per_length;
    return fabs(static_cast<double>(d.z)) * length < fabs(static_cast<double>(edge) - static_cast<double>(z));
}

// Moves a walk along a closed course (closed_round) that has just made its
// first round on past the rounds that meet nothing new, to where it has one
// to two rounds left, all its crossings counted; one that would go further
// than 2^30 tiles makes its last round there, the rounds beyond meeting
// nothing new either.
VORA_HD inline void skip_closed_rounds(TileStretch& s, const ClosedRound& round, int32_t& crossings,
                                       int32_t repetitions, float tile_x, float tile_y) {
    if ((round.x == 0 && round.y == 0) || s.ix != round.x || s.iy != round.y) {
        return;
    }
    const int32_t along_x = round.x < 0 ? -round.x : round.x;
    const int32_t along_y = round.y < 0 ? -round.y : round.y;
    const int32_t faces = along_x + along_y;
    const int32_t widest = along_x > along_y ? along_x : along_y;
    int32_t rounds = (repetitions - crossings) / faces - 1;
    const int32_t within = 1073741824 / widest - 3;
    const bool cut = rounds > within;
    rounds = cut ? within : rounds;
    if (rounds < 1) {
        return;
    }
    s.move_tiles(rounds * round.x, rounds * round.y, tile_x, tile_y);
    crossings = cut ? repetitions - faces : crossings + rounds * faces;
}

// Whether anything blocks the ray from origin along d in the neighbouring
// tiles of a periodic scene that it crosses into, after it has met nothing in
// its own tile: every tile until it leaves the scene's heights z_min..z_max,
// and beyond those up to `repetitions` counted crossings; the tiles it crosses
// between the bands of geometry (bands) in one step. Each wrapped ray starts
// on the face it came in through and is traced from there.
// shadow(o, d, t_min, t_max) tests one straight segment.
template <typename Shadow>
VORA_HD inline bool occluded_in_next_tiles(float3 origin, float3 d, int32_t repetitions, float tile_x, float tile_y,
                                           float z_min, float z_max, const HeightBands& bands, Shadow&& shadow) {
    constexpr float tile_axis_epsilon = 1e-8f;
    const bool moves_x = fabsf(d.x) > tile_axis_epsilon;
    const bool moves_y = fabsf(d.y) > tile_axis_epsilon;
    if (repetitions < 1 || !(tile_x > 0.0f) || !(tile_y > 0.0f) || (!moves_x && !moves_y)) {
        return false;
    }
    TileStretch stretch(origin, d);
    const StretchCrossings rules(d, tile_x, tile_y, z_min, z_max);
    const ClosedRound round = closed_round(d, repetitions, tile_x, tile_y);
    float3 o = origin;
    for (int32_t crossings = 0;;) {
        // Past the count only crossings that do not count go on; short of it, whether this one counts matters
        // only to a ray that stays within the heights.
        if (crossings >= repetitions && rules.counts(o.z)) {
            return false;
        }
        skip_closed_rounds(stretch, round, crossings, repetitions, tile_x, tile_y);
#if defined(__CUDA_ARCH__)
        // Spares a device the exact point; on the host the point in doubles costs no more, and the test after
        // it gives the same answer.
        if (stretch_leaves_height_range(stretch, tile_x, tile_y, z_min, z_max)) {
            return false;
        }
#endif
        if (cross_empty_tiles(stretch, bands, rules, false, o.z, crossings, repetitions, tile_x, tile_y) ==
            EmptyTiles::ran_out) {
            return false;
        }
        crossings += crossings < repetitions && rules.counts(o.z) ? 1 : 0;
        o = stretch.next_tile(tile_x, tile_y);
        const float remaining = periodic_ray_length - stretch.t.hi;
        if (remaining <= 0.0f || rules.leaves(o.z)) {
            return false;
        }
        if (shadow(stretch.trace_origin, d, stretch.trace_entry, remaining + stretch.trace_entry)) {
            return true;
        }
    }
}

// Whether anything blocks the ray from origin along d (traced from t_min), in
// this tile and, for a periodic scene, in the neighbouring tiles it crosses into.
template <typename Shadow>
VORA_HD inline bool occluded_through_tiles(float3 origin, float3 d, float t_min, int32_t repetitions, float tile_x,
                                           float tile_y, float z_min, float z_max, const HeightBands& bands,
                                           Shadow&& shadow) {
    return shadow(origin, d, t_min, periodic_ray_length) ||
           occluded_in_next_tiles(origin, d, repetitions, tile_x, tile_y, z_min, z_max, bands, shadow);
}

}  // namespace vora::embree
