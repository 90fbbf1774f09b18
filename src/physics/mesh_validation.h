#pragma once

// The checks every scene class applies to a mesh before adding it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "physics/scene_records.h"

namespace vora::backend {

// std::invalid_argument for an empty mesh, a normal count that is neither 0
// nor the vertex count, or the first triangle with an index outside the vertices.
inline void validate_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                          const std::vector<int3>& triangles) {
    if (vertices.empty()) {
        throw std::invalid_argument("mesh must contain at least one vertex");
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

// Reusing built acceleration structures re-describes materials and light over
// the geometry they hold; meshes or instances added since would not be traced.
inline void check_reusable_geometry(std::size_t traced_meshes, std::size_t meshes, std::size_t traced_instances,
                                    std::size_t instances) {
    if (traced_meshes != meshes || traced_instances != instances) {
        throw std::runtime_error(
            "cannot reuse the built geometry: meshes or instances were added after the last build. Call build() "
            "first.");
    }
}

}  // namespace vora::backend
