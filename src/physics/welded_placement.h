#pragma once

// The world vertices of the instances a tracer holds as their triangles placed
// by a scale and a translation (traced_placement.h), welded within each set of
// boxes that touch (placed_box_meeting.h): one body for every backend's scene
// build.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "physics/placed_box_meeting.h"
#include "physics/traced_placement.h"
#include "physics/vector_math.h"

namespace vora::embree {

class WeldedPlacement {
public:
    // Adds the next placed instance: count vertices of its mesh, placed by the
    // row-major 3 x 4 transform m.
    void add(const float* m, const float3* vertices, std::size_t count) {
        first_vertex_.push_back(vertices_.size());
        for (std::size_t k = 0; k < count; ++k) {
            vertices_.push_back(scale_translated(m, vertices[k]));
        }
    }

    // After the last add: welds every instance's vertices within its set of
    // boxes that touch.
    void weld() {
        const std::size_t count = first_vertex_.size();
        first_vertex_.push_back(vertices_.size());
        std::vector<std::array<float3, 2>> boxes(count);
        for (std::size_t p = 0; p < count; ++p) {
            std::array<float3, 2>& box = boxes[p];
            box = {float3{INFINITY, INFINITY, INFINITY}, float3{-INFINITY, -INFINITY, -INFINITY}};
            for (std::size_t k = first_vertex_[p]; k < first_vertex_[p + 1]; ++k) {
                const float3 v = vertices_[k];
                box[0] = {std::fmin(box[0].x, v.x), std::fmin(box[0].y, v.y), std::fmin(box[0].z, v.z)};
                box[1] = {std::fmax(box[1].x, v.x), std::fmax(box[1].y, v.y), std::fmax(box[1].z, v.z)};
            }
        }
        const std::vector<std::uint32_t> sets = touching_sets(boxes);
        for (std::size_t p = 0; p < count; ++p) {
            weld_.add(vertices(p), vertex_count(p), sets[p]);
        }
        weld_.close();
        for (std::size_t p = 0; p < count; ++p) {
            weld_.weld_in_place(vertices_.data() + first_vertex_[p], vertex_count(p), sets[p]);
        }
    }

    // The placed instances (after weld).
    std::size_t size() const { return first_vertex_.empty() ? 0 : first_vertex_.size() - 1; }
    // Instance p's welded vertices.
    const float3* vertices(std::size_t p) const { return vertices_.data() + first_vertex_[p]; }
    std::size_t vertex_count(std::size_t p) const { return first_vertex_[p + 1] - first_vertex_[p]; }
    std::size_t first_vertex(std::size_t p) const { return first_vertex_[p]; }
    // All instances' welded vertices, in the order they were added.
    const std::vector<float3>& all_vertices() const { return vertices_; }
    std::vector<float3> take_vertices() { return std::move(vertices_); }
    // The welded coordinates per axis (TurbidWeld::welded_coordinates).
    const TurbidWeld& coordinates() const { return weld_; }

private:
    std::vector<float3> vertices_;
    std::vector<std::size_t> first_vertex_;
    TurbidWeld weld_;
};

}  // namespace vora::embree
