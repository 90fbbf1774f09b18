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
#include <cmath>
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

    // The welded coordinates on axis a, sorted, each once (after close).
    std::vector<float> welded_coordinates(int a) const {
        std::vector<float> values(welded_[a]);
        values.erase(std::unique(values.begin(), values.end()), values.end());
        return values;
    }

private:
    float welded(int a, float x) const {
        const auto at = std::lower_bound(axes_[a].begin(), axes_[a].end(), x);
        return at != axes_[a].end() && *at == x ? welded_[a][static_cast<std::size_t>(at - axes_[a].begin())] : x;
    }

    std::vector<float> axes_[3];
    std::vector<float> welded_[3];
};

// The coordinates of the vertices of triangles held in world coordinates, per
// axis: a ray with a zero direction component keeps that coordinate of its
// origin along its whole length, so it can lie in an axis-aligned face plane
// of them, or run along an edge, only where that coordinate is one of these.
class AxisFacePlanes {
public:
    void add(const TurbidWeld& weld) {
        for (int a = 0; a < 3; ++a) {
            const std::vector<float> values = weld.welded_coordinates(a);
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
        for (std::vector<float>& held : axes_) {
            std::sort(held.begin(), held.end());
            held.erase(std::unique(held.begin(), held.end()), held.end());
        }
    }
    void clear() {
        for (std::vector<float>& held : axes_) {
            held.clear();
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
    bool holds(int a, float x) const { return std::binary_search(axes_[a].begin(), axes_[a].end(), x); }

    std::vector<float> axes_[3];
};

}  // namespace vora::embree
