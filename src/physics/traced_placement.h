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
#include <cstdint>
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

// The vertex placed by such a transform, rounded once: a vertex on the face
// of a neighbour placed the same way rounds to the same float.
inline float3 scale_translated(const float* m, float3 v) {
    return {static_cast<float>(double(m[0]) * v.x + double(m[3])), static_cast<float>(double(m[5]) * v.y + double(m[7])),
            static_cast<float>(double(m[10]) * v.z + double(m[11]))};
}

// Coordinates of placed vertices, each axis's run of values no more than two
// float steps apart from the next held as the run's first.
class TurbidWeld {
public:
    void add(float3 v) {
        axes_[0].push_back(v.x);
        axes_[1].push_back(v.y);
        axes_[2].push_back(v.z);
    }

    void close() {
        for (int a = 0; a < 3; ++a) {
            std::vector<float>& values = axes_[a];
            keep_first_of_each(values);
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            welded_[a].resize(values.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                const bool joins = i > 0 && values[i] <= std::nextafter(std::nextafter(values[i - 1], INFINITY),
                                                                        INFINITY);
                welded_[a][i] = joins ? welded_[a][i - 1] : values[i];
            }
        }
    }

    float3 operator()(float3 v) const { return {welded(0, v.x), welded(1, v.y), welded(2, v.z)}; }

private:
    // Drops repeats of a value (by its bits) in one pass: placed boxes share
    // few coordinates, and the sort then orders only those.
    static void keep_first_of_each(std::vector<float>& values) {
        std::vector<std::uint64_t> slots(1024, 0);  // a value's bits plus 2^32; 0 where empty
        int shift = 22;                              // 32 - log2(slots.size())
        const auto insert = [&](std::uint64_t key) {
            std::size_t i = (static_cast<std::uint32_t>(key) * 0x9E3779B1u) >> shift;
            while (slots[i] != 0) {
                if (slots[i] == key) {
                    return false;
                }
                i = (i + 1) & (slots.size() - 1);
            }
            slots[i] = key;
            return true;
        };
        std::size_t kept = 0;
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (!insert(std::bit_cast<std::uint32_t>(values[k]) | (std::uint64_t{1} << 32))) {
                continue;
            }
            values[kept++] = values[k];
            if (2 * kept > slots.size()) {
                std::vector<std::uint64_t> held(2 * slots.size(), 0);
                held.swap(slots);
                --shift;
                for (const std::uint64_t key : held) {
                    if (key != 0) {
                        insert(key);
                    }
                }
            }
        }
        values.resize(kept);
    }

    float welded(int a, float x) const {
        const auto at = std::lower_bound(axes_[a].begin(), axes_[a].end(), x);
        return at != axes_[a].end() && *at == x ? welded_[a][static_cast<std::size_t>(at - axes_[a].begin())] : x;
    }

    std::vector<float> axes_[3];
    std::vector<float> welded_[3];
};

}  // namespace vora::embree
