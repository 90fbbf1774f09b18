#pragma once

// Which instances a turbid walk may leave without looking behind it (host only).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "physics/vector_math.h"

namespace vora::embree {

struct TurbidMeshView {
    const float3* vertices = nullptr;
    std::size_t vertex_count = 0;
    const int3* triangles = nullptr;
    std::size_t triangle_count = 0;
};

struct TurbidInstanceView {
    std::int32_t mesh_id = 0;
    const float* xform = nullptr;  // row-major 3x4
};

inline TurbidMeshView turbid_mesh_view(const std::vector<float3>& vertices, const std::vector<int3>& triangles) {
    return {vertices.data(), vertices.size(), triangles.data(), triangles.size()};
}

// Views of meshes with vertices and triangles, and of instances with mesh_id and xform.
template <class Mesh>
std::vector<TurbidMeshView> turbid_mesh_views(const std::vector<Mesh>& meshes) {
    std::vector<TurbidMeshView> views;
    views.reserve(meshes.size());
    for (const Mesh& mesh : meshes) {
        views.push_back(turbid_mesh_view(mesh.vertices, mesh.triangles));
    }
    return views;
}

template <class Instance>
std::vector<TurbidInstanceView> turbid_instance_views(const std::vector<Instance>& instances) {
    std::vector<TurbidInstanceView> views;
    views.reserve(instances.size());
    for (const Instance& instance : instances) {
        views.push_back({instance.mesh_id, instance.xform});
    }
    return views;
}

// Every instance's outward record (turbid_outward_side, turbid_outward_flags):
// the side of its mesh, mesh_outward_sign(), and, where no other instance's
// bounding box comes within turbid_clear_exit_margin() of the instance's own,
// turbid_clear_exit_flag if its mesh is convex (every vertex on the inner
// side of every face: a ray leaving it meets nothing near its exit) and
// turbid_clear_departure_flag if its mesh is flat (a ray leaving a point of
// it meets nothing near that point). With exit_boxes, also six floats an
// instance: the low and high corners of the placed box of each instance with
// clear exits, zeros for the others.
std::vector<std::int32_t> turbid_instance_outward(const std::vector<TurbidMeshView>& meshes,
                                                  const std::vector<TurbidInstanceView>& instances,
                                                  std::vector<float>* exit_boxes = nullptr);

// The slabs of every instance's placed mesh box, turbid_slab_floats an
// instance (turbid_slabs_hold in turbid_membership.h): for each axis of the
// mesh's own box, the unit normal of its two faces as placed, the offset of
// the plane midway between them and half their distance; the last float is 1
// for a box with volume, and all are 0 for an instance without one.
std::vector<float> turbid_instance_slabs(const std::vector<TurbidMeshView>& meshes,
                                         const std::vector<TurbidInstanceView>& instances);

// Gap kept around an instance whose exits or departures are clear, whose coordinates reach
// at most largest in magnitude: above the distance a walk moves on past a
// clear exit plus the reach it looks back from an event.
double turbid_clear_exit_margin(double largest);

}  // namespace vora::embree
