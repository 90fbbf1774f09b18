#pragma once

// Acceleration structures and the state of a running launch, shared by the
// layer's host API and its device API; not for the layer's users.

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "physics/traced_placement.h"
#include "platform/embree.h"
#include "platform/watertight_copy.h"
#include "platform/gpu_host/host_programs.h"
#include "platform/gpu_host/optix_device.h"
#include "platform/gpu_host/optix_host.h"

struct OptixProgramGroup_t {
    OptixProgramGroupKind kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
    vora::gpu_host::HostProgram program = nullptr;
    vora::gpu_host::HostProgram anyhit = nullptr;  // a hit group's any-hit program, or none
    std::string entry;  // the bound entry name
};

namespace vora::gpu_host {

struct InstanceRecord {
    float transform[12] = {};
    unsigned int instance_id = 0;
    unsigned int sbt_offset = 0;
    // Mask 0: no ray sees the instance, and the traversal holds none of it.
    unsigned int visibility_mask = 255;
    OptixTraversableHandle child = 0;
};

// How far a box of a sparse instance scene is widened for the rounding of
// hits, relative to the largest coordinate of the box or of the ray's origin.
inline constexpr double sparse_box_slack = 1e-5;

// One acceleration structure: a triangle scene, or an instance scene over
// triangle scenes with the instances' records.
struct Traversable {
    // A small triangle scene is made and committed when first traced or
    // instanced: one that every instance holds in the top scene needs none.
    mutable RTCScene scene = nullptr;
    mutable std::atomic<bool> scene_committed{true};
    mutable std::mutex lazy_build_guard;
    RTCScene committed_scene() const {
        return scene_committed.load(std::memory_order_acquire) ? scene : commit_scene();
    }
    RTCScene commit_scene() const;
    bool is_instance_scene = false;
    std::vector<InstanceRecord> instances;
    // The instances the instance scene holds, by geometry id (its index).
    std::vector<unsigned int> traced_ids;
    // A small triangle scene's own vertices and triangles: an instance scene
    // holds them in its own scene where it places the child by the identity
    // (see build_instances).
    std::vector<float> small_vertices;
    std::vector<unsigned int> small_triangles;
    bool has_placed = false;
    // No two placed geometries' bounds meet (the watertight copy holds a
    // hierarchy per placed geometry).
    bool placed_apart = false;
    // An instance scene that holds placed triangles has a copy tested
    // watertight, for rays with a zero direction component, built on first use.
    vora::embree_api::WatertightCopy axis_scene;
    RTCScene watertight_scene() const {
        const RTCScene copy = axis_scene.built();
        return copy != nullptr ? copy : build_watertight_scene();
    }
    RTCScene build_watertight_scene() const;

    // The placed triangles' vertex coordinates per axis (with the axis scene).
    vora::embree::AxisFacePlanes face_planes;
    // Whether a placed geometry's bounds meet another instance's (within four
    // float steps).
    bool placed_meet = false;
    // Only a ray with a zero direction component can lie in an axis-aligned face
    // plane; one along an axis only at a placed vertex coordinate
    // (AxisFacePlanes::watertight). A launch whose rays run along lattice lines
    // (lidar) takes the watertight copy for every ray where placed geometries
    // meet others.
    RTCScene scene_for(float3 origin, float3 d, bool watertight = false) const {
        return has_placed && ((watertight && placed_meet) || face_planes.watertight(origin, d)) ? watertight_scene()
                                                                                               : committed_scene();
    }
    // The bounds of an instance scene that holds a few geometries, all
    // placed (none where it holds more or instances of other scenes): a ray
    // that passes them all by more than the rounding of a hit
    // (passes_sparse_boxes) is traced as a miss without a traversal.
    struct SparseBox {
        double lo[3];  // widened by its own share of the slack
        double hi[3];
    };
    std::vector<SparseBox> sparse_boxes;
    // World coordinates within which Embree can map a ray into every instance
    // that takes part in the traversal; rays beyond them miss, as on the CPU.
    float origin_limit = vora::embree_api::largest_ray_coordinate;
    float direction_limit = vora::embree_api::largest_ray_coordinate;

    bool traces(float3 origin, float3 direction) const {
        return std::fabs(origin.x) <= origin_limit && std::fabs(origin.y) <= origin_limit &&
               std::fabs(origin.z) <= origin_limit && std::fabs(direction.x) <= direction_limit &&
               std::fabs(direction.y) <= direction_limit && std::fabs(direction.z) <= direction_limit;
    }

    Traversable() = default;
    Traversable(const Traversable&) = delete;
    Traversable& operator=(const Traversable&) = delete;
    ~Traversable();
};

struct LaunchState {
    std::vector<unsigned char> params;
    OptixShaderBindingTable sbt{};
    uint3 dimensions{};
    HostProgram raygen = nullptr;
    // Every ray of the launch takes the instance scenes' watertight copies
    // where placed geometries meet others: lidar scans run on regular grids,
    // along the lines where touching boxes' faces meet.
    bool watertight = false;
    std::atomic<bool> failed{false};
};

// The program group named by a binding-table record's header.
const OptixProgramGroup_t* record_group(CUdeviceptr record);

// Runs the ray-generation program for every column of one launch row.
void run_raygen_row(LaunchState& state, unsigned int y, unsigned int z);

}  // namespace vora::gpu_host
