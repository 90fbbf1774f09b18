#pragma once

// Which placed boxes meet another: the faces of two such boxes can share a
// plane, along whose lines a ray needs the watertight test and in which the
// tracers weld their triangles; a box that meets none needs neither.

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "physics/vector_math.h"

namespace vora::embree {

// Per box (low and high corner), whether it meets another box, touching or
// within four float steps of it. Boxes that share x spans past a bound of
// pairs all count as meeting.
inline std::vector<bool> boxes_meeting(const std::vector<std::array<float3, 2>>& boxes) {
    std::vector<std::size_t> order(boxes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boxes[a][0].x < boxes[b][0].x; });
    const auto apart = [](float lo, float hi) {
        return lo > hi + 4.0f * FLT_EPSILON * std::max(std::fabs(lo), std::fabs(hi));
    };
    std::vector<bool> meets(boxes.size(), false);
    std::size_t pairs = 0;
    for (std::size_t a = 0; a < order.size(); ++a) {
        const std::array<float3, 2>& p = boxes[order[a]];
        for (std::size_t b = a + 1; b < order.size() && !apart(boxes[order[b]][0].x, p[1].x); ++b) {
            if (++pairs > 64 * boxes.size()) {
                meets.assign(boxes.size(), true);
                return meets;
            }
            const std::array<float3, 2>& q = boxes[order[b]];
            if (!apart(q[0].y, p[1].y) && !apart(p[0].y, q[1].y) && !apart(q[0].z, p[1].z) && !apart(p[0].z, q[1].z)) {
                meets[order[a]] = true;
                meets[order[b]] = true;
            }
        }
    }
    return meets;
}

// Per box (low and high corner), a label it shares with every box it touches,
// directly or through others: on each axis within two float steps of it, the
// reach of the weld (traced_placement.h). Boxes that share x spans past a
// bound of pairs all take one label.
inline std::vector<std::uint32_t> touching_sets(const std::vector<std::array<float3, 2>>& boxes) {
    std::vector<std::uint32_t> parent(boxes.size());
    std::iota(parent.begin(), parent.end(), std::uint32_t{0});
    const auto root = [&](std::uint32_t k) {
        while (parent[k] != k) {
            k = parent[k] = parent[parent[k]];
        }
        return k;
    };
    std::vector<std::size_t> order(boxes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boxes[a][0].x < boxes[b][0].x; });
    const auto apart = [](float lo, float hi) { return lo > std::nextafter(std::nextafter(hi, INFINITY), INFINITY); };
    std::size_t pairs = 0;
    for (std::size_t a = 0; a < order.size(); ++a) {
        const std::array<float3, 2>& p = boxes[order[a]];
        for (std::size_t b = a + 1; b < order.size() && !apart(boxes[order[b]][0].x, p[1].x); ++b) {
            if (++pairs > 64 * boxes.size()) {
                return std::vector<std::uint32_t>(boxes.size(), 0);
            }
            const std::array<float3, 2>& q = boxes[order[b]];
            if (!apart(q[0].y, p[1].y) && !apart(p[0].y, q[1].y) && !apart(q[0].z, p[1].z) && !apart(p[0].z, q[1].z)) {
                parent[root(static_cast<std::uint32_t>(order[a]))] = root(static_cast<std::uint32_t>(order[b]));
            }
        }
    }
    std::vector<std::uint32_t> sets(boxes.size());
    for (std::size_t k = 0; k < boxes.size(); ++k) {
        sets[k] = root(static_cast<std::uint32_t>(k));
    }
    return sets;
}

// How far a box is widened for the rounding of a hit a tracer reports inside
// it: 1e-5 of its largest coordinate, plus 1e-5.
inline double box_hit_margin(float3 lo, float3 hi) {
    const double size = std::fmax(std::fmax(std::fmax(std::fabs(lo.x), std::fabs(hi.x)),
                                            std::fmax(std::fabs(lo.y), std::fabs(hi.y))),
                                  std::fmax(std::fabs(lo.z), std::fabs(hi.z)));
    return 1e-5 * (1.0 + size);
}

}  // namespace vora::embree
