#pragma once

// The checks every scene class applies to a mesh before adding it, and the
// record of geometry changes it checks before reusing or tracing its structures.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/number_text.h"
#include "physics/instance_transform.h"
#include "physics/scene_records.h"

namespace vora::backend {

// std::invalid_argument for an empty mesh, a vertex coordinate that is not
// finite (it would take every ray's light) or beyond the transforms' bound
// (the CPU and OptiX traversals lose such a triangle), a normal count that is neither 0
// nor the vertex count, or the first triangle with an index outside the
// vertices. mesh_id is the id the mesh would get.
inline void validate_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                          const std::vector<int3>& triangles, std::size_t mesh_id) {
    if (vertices.empty()) {
        throw std::invalid_argument("mesh must contain at least one vertex");
    }
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const float3& v = vertices[i];
        const float coordinates[3] = {v.x, v.y, v.z};
        for (int axis = 0; axis < 3; ++axis) {
            const std::string where =
                " (mesh " + std::to_string(mesh_id) + ", vertex " + std::to_string(i) + ", " + "xyz"[axis] + ")";
            if (!std::isfinite(coordinates[axis])) {
                throw std::invalid_argument("add_mesh: vertices must be finite coordinates (m), not " +
                                            number_text(coordinates[axis]) + where);
            }
            if (std::fabs(double(coordinates[axis])) > embree::max_transform_entry) {
                throw std::invalid_argument("add_mesh: vertex coordinates must be of magnitude at most 1e18 (m), as "
                                            "instance transform entries are, not " +
                                            number_text(coordinates[axis]) + where);
            }
        }
    }
    if (triangles.empty()) {
        throw std::invalid_argument("mesh must contain at least one triangle");
    }
    if (!normals.empty() && normals.size() != vertices.size()) {
        throw std::invalid_argument("mesh normals must be empty or have one entry per vertex");
    }
    const auto vertex_count = static_cast<std::int64_t>(vertices.size());
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const int3& t = triangles[i];
        const auto outside = [vertex_count](std::int32_t index) { return index < 0 || index >= vertex_count; };
        if (outside(t.x) || outside(t.y) || outside(t.z)) {
            throw std::invalid_argument("mesh triangle " + std::to_string(i) +
                                        " references a vertex outside the vertex buffer");
        }
    }
}

// What changed in a scene's geometry since its acceleration structures were
// last built or refitted. Every scene class keeps one and consults it before
// reusing or tracing its structures, so none traces an older scene than the one described.
class GeometryChanges {
public:
    void note_added() { added_ = true; }
    void note_moved() { moved_ = true; }
    // build(), or a refit that also built what was added.
    void note_rebuilt() { added_ = moved_ = false; }

    bool added() const { return added_; }
    bool moved() const { return moved_; }
    bool current() const { return !added_ && !moved_; }

    // Reusing built acceleration structures re-describes materials and light over
    // the geometry they hold; meshes or instances added since would not be traced.
    void check_reusable() const {
        if (added_) {
            throw std::runtime_error(
                "cannot reuse the built geometry: meshes or instances were added after the last build. Call build() "
                "first.");
        }
    }

    // Called where a scene that reports unbuilt is refused: a built scene that
    // changed since names the call that brings its structures up to date.
    void check_traceable(bool built) const {
        if (!built) {
            return;
        }
        if (added_) {
            throw std::runtime_error(
                "cannot trace the built geometry: meshes or instances were added after the last build. Call build() "
                "first.");
        }
        if (moved_) {
            throw std::runtime_error(
                "cannot trace the built geometry: instance transforms changed after the last build. Call refit_ias() "
                "first.");
        }
    }

private:
    bool added_ = false;
    bool moved_ = false;
};

}  // namespace vora::backend
