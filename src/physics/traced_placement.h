#pragma once

// How the ray tracers hold an instance of a turbid medium placed by a scale
// and a translation. Traced through its transform, each instance maps a
// world point into object space by the rounded inverse, its own way: a ray in
// the face two touching voxels share lands outside both (object x 1.0000001
// in one, -0.0000001 in the other) and the tracer reports no face at all.
// Traced as its triangles placed in world coordinates (each vertex rounded
// once, which keeps order), a ray on or inside a voxel's face stays on or
// inside it. Touching voxels placed that way meet within a float step (the
// corner of one plus its size rounds apart from the next one's corner), and a
// walk along such a face sees faces that nearly coincide, crossed in either
// order: their coordinates are welded, as world-coordinate voxels' are.


#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "physics/vector_math.h"

namespace vora::embree {

// Whether the row-major 3 x 4 transform only scales each axis (by a positive
// factor other than 1 on some axis) and translates.
inline bool is_positive_scale_translate(const float* m) {
    const bool diagonal = m[1] == 0.0f && m[2] == 0.0f && m[4] == 0.0f && m[6] == 0.0f && m[8] == 0.0f &&
                          m[9] == 0.0f;
    const bool positive = m[0] > 0.0f && m[5] > 0.0f && m[10] > 0.0f;
    const bool scaled = m[0] != 1.0f || m[5] != 1.0f || m[10] != 1.0f;
    return diagonal && positive && scaled;
}

// Whether the row-major 3 x 4 transform only translates, by a nonzero offset:
// placed in world coordinates as any other scale is.
inline bool is_translation(const float* m) {
    const bool unit = m[0] == 1.0f && m[5] == 1.0f && m[10] == 1.0f && m[1] == 0.0f && m[2] == 0.0f &&
                      m[4] == 0.0f && m[6] == 0.0f && m[8] == 0.0f && m[9] == 0.0f;
    return unit && (m[3] != 0.0f || m[7] != 0.0f || m[11] != 0.0f);
}

// The vertex placed by such a transform, rounded once: a vertex on the face
// of a neighbour placed the same way rounds to the same float.
inline float3 scale_translated(const float* m, float3 v) {
    return {static_cast<float>(double(m[0]) * v.x + double(m[3])), static_cast<float>(double(m[5]) * v.y + double(m[7])),
            static_cast<float>(double(m[10]) * v.z + double(m[11]))};
}

// Coordinates of placed vertices, each axis's values in groups held as the
// group's first value: a value joins the group before it when it lies within
// two float steps of that group's first value, comes from boxes of the same
// touching set (placed_box_meeting.h) and no instance reaches from that group
// to it (a voxel two float steps wide keeps its width). Boxes of different
// sets keep their own coordinates, however close.
class TurbidWeld {
public:
    // The vertices of one placed instance, of the touching set `set`.
    void add(const float3* vertices, std::size_t count, std::uint32_t set = 0) {
        if (count == 0) {
            return;
        }
        if (set != set_) {
            set_ = set;
            for (int a = 0; a < 3; ++a) {
                last_[a][0] = last_[a][1] = no_bits;
                last_extent_[a][0] = last_extent_[a][1] = no_value;
            }
        }
        float3 lo = vertices[0];
        float3 hi = vertices[0];
        for (std::size_t i = 0; i < count; ++i) {
            const float3 v = vertices[i];
            add(0, v.x);
            add(1, v.y);
            add(2, v.z);
            lo = {std::fmin(lo.x, v.x), std::fmin(lo.y, v.y), std::fmin(lo.z, v.z)};
            hi = {std::fmax(hi.x, v.x), std::fmax(hi.y, v.y), std::fmax(hi.z, v.z)};
        }
        add_extent(0, lo.x, hi.x);
        add_extent(1, lo.y, hi.y);
        add_extent(2, lo.z, hi.z);
    }

    void close() {
        for (int a = 0; a < 3; ++a) {
            // Placed boxes share few coordinates: the sort orders each value once.
            std::vector<Value>& values = axes_[a];
            ValueTable seen;
            std::size_t kept = 0;
            for (const Value& v : values) {
                if (seen.insert(key_of(v.set, v.x), v.x)) {
                    values[kept++] = v;
                }
            }
            values.resize(kept);
            std::sort(values.begin(), values.end(),
                      [](const Value& p, const Value& q) { return p.set != q.set ? p.set < q.set : p.x < q.x; });
            // Bounded by the group's first value: a run of values each close to
            // the last would otherwise merge faces any distance apart.
            std::vector<float> welded(values.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                const Value& v = values[i];
                const bool near = i > 0 && values[i - 1].set == v.set &&
                                  v.x <= std::nextafter(std::nextafter(welded[i - 1], INFINITY), INFINITY);
                const bool joins = near && !(highest_start_[a].find(key_of(v.set, v.x), -INFINITY) >= welded[i - 1]);
                welded[i] = joins ? welded[i - 1] : v.x;
                welded_[a].insert(key_of(v.set, v.x), welded[i]);
            }
            std::sort(welded.begin(), welded.end());
            welded.erase(std::unique(welded.begin(), welded.end()), welded.end());
            coordinates_[a] = std::move(welded);
            std::vector<Value>().swap(values);
            highest_start_[a] = ValueTable();
        }
    }

    // The welded point of an instance of the touching set `set`.
    float3 operator()(std::uint32_t set, float3 v) const {
        return {welded_[0].find(key_of(set, v.x), v.x), welded_[1].find(key_of(set, v.y), v.y),
                welded_[2].find(key_of(set, v.z), v.z)};
    }

    // Welds the points of an instance of the touching set `set` in place, each
    // axis's last two lookups remembered (a box's vertices repeat two values
    // per axis).
    void weld_in_place(float3* points, std::size_t count, std::uint32_t set = 0) const {
        constexpr float none = std::numeric_limits<float>::quiet_NaN();
        float key[3][2] = {{none, none}, {none, none}, {none, none}};
        float value[3][2] = {};
        const auto weld_axis = [&](int a, float& x) {
            if (x == key[a][0]) {
                x = value[a][0];
            } else if (x == key[a][1]) {
                x = value[a][1];
            } else {
                key[a][1] = key[a][0];
                value[a][1] = value[a][0];
                key[a][0] = x;
                x = value[a][0] = welded_[a].find(key_of(set, x), x);
            }
        };
        for (std::size_t i = 0; i < count; ++i) {
            weld_axis(0, points[i].x);
            weld_axis(1, points[i].y);
            weld_axis(2, points[i].z);
        }
    }

    // The welded coordinates on axis a, sorted, each once (after close).
    const std::vector<float>& welded_coordinates(int a) const { return coordinates_[a]; }

private:
    struct Value {
        std::uint32_t set;
        float x;
    };

    // A value's key: its bits and its set's, never 0.
    static std::uint64_t key_of(std::uint32_t set, float x) {
        return ((std::uint64_t{set} + 1) << 32) | std::bit_cast<std::uint32_t>(x);
    }

    // Values by their keys, open addressing, each with the value it stands for.
    class ValueTable {
    public:
        // False when the key is held already.
        bool insert(std::uint64_t key, float value) {
            std::size_t i = slot_of(key);
            while (keys_[i] != 0) {
                if (keys_[i] == key) {
                    return false;
                }
                i = (i + 1) & (keys_.size() - 1);
            }
            keys_[i] = key;
            values_[i] = value;
            if (2 * ++count_ > keys_.size()) {
                grow();
            }
            return true;
        }

        // The value the key stands for; absent where it is not held.
        float find(std::uint64_t key, float absent) const {
            for (std::size_t i = slot_of(key); keys_[i] != 0; i = (i + 1) & (keys_.size() - 1)) {
                if (keys_[i] == key) {
                    return values_[i];
                }
            }
            return absent;
        }

        // Holds the key with value, or with the larger of value and the one held.
        void raise(std::uint64_t key, float value) {
            for (std::size_t i = slot_of(key); keys_[i] != 0; i = (i + 1) & (keys_.size() - 1)) {
                if (keys_[i] == key) {
                    values_[i] = std::fmax(values_[i], value);
                    return;
                }
            }
            insert(key, value);
        }

    private:
        std::size_t slot_of(std::uint64_t key) const {
            return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
        }
        void grow() {
            std::vector<std::uint64_t> keys(2 * keys_.size(), 0);
            std::vector<float> values(keys.size());
            keys.swap(keys_);
            values.swap(values_);
            --shift_;
            count_ = 0;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (keys[i] != 0) {
                    insert(keys[i], values[i]);
                }
            }
        }

        std::vector<std::uint64_t> keys_ = std::vector<std::uint64_t>(64, 0);  // 0 where empty
        std::vector<float> values_ = std::vector<float>(64);
        int shift_ = 58;  // 64 - log2(keys_.size())
        std::size_t count_ = 0;
    };

    // Each axis's value unless it repeats one of the last two (by bits): a
    // box's vertices repeat two values per axis.
    void add(int a, float x) {
        const std::uint64_t bits = std::bit_cast<std::uint32_t>(x);
        if (bits == last_[a][0] || bits == last_[a][1]) {
            return;
        }
        last_[a][1] = last_[a][0];
        last_[a][0] = bits;
        axes_[a].push_back(Value{set_, x});
    }

    // An instance's extent on axis a where it has one, unless it repeats the
    // last one added.
    void add_extent(int a, float lo, float hi) {
        if (!(lo < hi) || (lo == last_extent_[a][0] && hi == last_extent_[a][1])) {
            return;
        }
        last_extent_[a][0] = lo;
        last_extent_[a][1] = hi;
        highest_start_[a].raise(key_of(set_, hi), lo);
    }

    std::vector<Value> axes_[3];
    std::uint32_t set_ = 0;
    static constexpr std::uint64_t no_bits = std::uint64_t{1} << 32;  // no float's bits
    std::uint64_t last_[3][2] = {{no_bits, no_bits}, {no_bits, no_bits}, {no_bits, no_bits}};
    // Per axis, each instance's upper end with the highest lower end of the
    // instances of its set that end there (until close).
    ValueTable highest_start_[3];
    static constexpr float no_value = std::numeric_limits<float>::quiet_NaN();
    float last_extent_[3][2] = {{no_value, no_value}, {no_value, no_value}, {no_value, no_value}};
    ValueTable welded_[3];
    std::vector<float> coordinates_[3];
};

// The coordinates of the vertices of triangles held in world coordinates, per
// axis: a ray with a zero direction component keeps that coordinate of its
// origin along its whole length, so it can lie in an axis-aligned face plane
// of them, or run along an edge, only where that coordinate is one of these.
class AxisFacePlanes {
public:
    void add(const TurbidWeld& weld) {
        for (int a = 0; a < 3; ++a) {
            const std::vector<float>& values = weld.welded_coordinates(a);
            axes_[a].insert(axes_[a].end(), values.begin(), values.end());
        }
    }
    void add(const std::vector<float3>& vertices) {
        for (const float3& v : vertices) {
            axes_[0].push_back(v.x);
            axes_[1].push_back(v.y);
            axes_[2].push_back(v.z);
        }
    }
    // After the last add.
    void close() {
        for (int a = 0; a < 3; ++a) {
            std::vector<float>& held = axes_[a];
            std::sort(held.begin(), held.end());
            held.erase(std::unique(held.begin(), held.end()), held.end());
            index(a);
        }
    }
    void clear() {
        for (int a = 0; a < 3; ++a) {
            axes_[a].clear();
            slots_[a].clear();
        }
    }

    // Whether the ray from origin along d takes the watertight test: a ray
    // with one zero direction component always (the faster test would round
    // its hits otherwise, a float step apart), one along an axis (a nadir
    // camera's) only where it may lie in such a face plane.
    bool watertight(float3 origin, float3 d) const {
        const int zeros = (d.x == 0.0f ? 1 : 0) + (d.y == 0.0f ? 1 : 0) + (d.z == 0.0f ? 1 : 0);
        if (zeros < 2) {
            return zeros == 1;
        }
        return (d.x == 0.0f && holds(0, origin.x)) || (d.y == 0.0f && holds(1, origin.y)) ||
               (d.z == 0.0f && holds(2, origin.z));
    }

private:
    // A nadir camera asks for every ray, among tens of thousands of values:
    // one probe of a hash table by the value's bits, zero of either sign as +0.
    bool holds(int a, float x) const {
        const std::vector<std::uint32_t>& slots = slots_[a];
        if (slots.empty()) {
            return false;
        }
        const std::uint32_t bits = bits_of(x);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = slot_of(bits, mask); slots[i] != empty_slot; i = (i + 1) & mask) {
            if (slots[i] == bits) {
                return true;
            }
        }
        return false;
    }
    static std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x == 0.0f ? 0.0f : x); }
    static std::size_t slot_of(std::uint32_t bits, std::size_t mask) {
        return static_cast<std::size_t>((std::uint64_t{bits} * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    // At most half the slots filled.
    void index(int a) {
        std::vector<std::uint32_t>& slots = slots_[a];
        slots.clear();
        if (axes_[a].empty()) {
            return;
        }
        const std::size_t size = std::bit_ceil(2 * axes_[a].size());
        slots.assign(size, empty_slot);
        for (const float x : axes_[a]) {
            const std::uint32_t bits = bits_of(x);
            std::size_t i = slot_of(bits, size - 1);
            while (slots[i] != empty_slot && slots[i] != bits) {
                i = (i + 1) & (size - 1);
            }
            slots[i] = bits;
        }
    }

    // A quiet NaN's bits: no held (finite) coordinate has them.
    static constexpr std::uint32_t empty_slot = 0xFFFFFFFFu;
    std::vector<float> axes_[3];
    std::vector<std::uint32_t> slots_[3];
};

}  // namespace vora::embree
