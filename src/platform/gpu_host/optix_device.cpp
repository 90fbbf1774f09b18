#include "platform/gpu_host/optix_device.h"

#include <cmath>
#include <cstring>

#include "platform/gpu_host/launch_state.h"

namespace vora::gpu_host {
namespace {

const float identity_transform[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// What the device API answers inside one program invocation.
struct ProgramFrame {
    uint3 launch_index{};
    CUdeviceptr sbt_data = 0;
    unsigned int* payload[2] = {nullptr, nullptr};
    float3 origin{};
    float3 direction{};
    float t_max = 0.0f;
    unsigned int primitive = 0;
    unsigned int instance_id = 0;
    unsigned int instance_index = 0;
    float u = 0.0f;
    float v = 0.0f;
    const float* transform = identity_transform;
    bool ignored = false;  // an any-hit program ignored the candidate
};

// Read at every trace and payload access: the initial-exec model reads them
// at a fixed offset from the thread pointer instead of looking the library's
// block up at each access.
[[gnu::tls_model("initial-exec")]] thread_local LaunchState* current_launch = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local ProgramFrame* current_frame = nullptr;

// Runs `program` with `frame` as the current frame.
void run_program(HostProgram program, ProgramFrame& frame) {
    ProgramFrame* outer = current_frame;
    current_frame = &frame;
    program();
    current_frame = outer;
}

// The program of the record at `base + index * stride`, with its data
// pointer; null when the index lies outside the table.
HostProgram table_program(CUdeviceptr base, unsigned int stride, unsigned int count, unsigned int index,
                          CUdeviceptr& data) {
    if (base == 0 || index >= count) {
        return nullptr;
    }
    const CUdeviceptr record = base + CUdeviceptr(index) * stride;
    data = record + OPTIX_SBT_RECORD_HEADER_SIZE;
    const OptixProgramGroup_t* group = record_group(record);
    return group != nullptr ? group->program : nullptr;
}

// What the filter of a trace with any-hit programs needs.
struct AnyHitQuery {
    const LaunchState* launch;
    const Traversable* traversable;
    const ProgramFrame* frame;  // the trace's own frame: launch index, payload, ray
    unsigned int sbt_offset;
};

// Sets the frame's instance fields for instance `index` of the traversable;
// returns the instance's SBT offset.
unsigned int enter_instance(const Traversable& t, unsigned int index, ProgramFrame& frame) {
    if (!t.is_instance_scene) {
        return 0;
    }
    const InstanceRecord& instance = t.instances[index];
    frame.instance_index = index;
    frame.instance_id = instance.instance_id;
    frame.transform = instance.transform;
    return instance.sbt_offset;
}

// Runs the any-hit program of every candidate hit's record, dropping the
// candidates it ignores.
void run_anyhit_programs(const RTCFilterFunctionNArguments* args) {
    const auto& q = *static_cast<const AnyHitQuery*>(vora::embree_api::filter_data(args));
    for (unsigned int i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0) {
            continue;
        }
        ProgramFrame frame = *q.frame;
        frame.t_max = RTCRayN_tfar(args->ray, args->N, i);
        frame.primitive = RTCHitN_primID(args->hit, args->N, i);
        frame.u = RTCHitN_u(args->hit, args->N, i);
        frame.v = RTCHitN_v(args->hit, args->N, i);
        const unsigned int instance = RTCHitN_instID(args->hit, args->N, i, 0);
        const unsigned int record =
            enter_instance(*q.traversable,
                           instance != RTC_INVALID_GEOMETRY_ID ? instance : RTCHitN_geomID(args->hit, args->N, i),
                           frame) +
            q.sbt_offset;
        const CUdeviceptr base = q.launch->sbt.hitgroupRecordBase;
        const unsigned int stride = q.launch->sbt.hitgroupRecordStrideInBytes;
        if (base == 0 || record >= q.launch->sbt.hitgroupRecordCount) {
            continue;
        }
        const CUdeviceptr at = base + CUdeviceptr(record) * stride;
        const OptixProgramGroup_t* group = record_group(at);
        if (group == nullptr || group->anyhit == nullptr) {
            continue;
        }
        frame.sbt_data = at + OPTIX_SBT_RECORD_HEADER_SIZE;
        run_program(group->anyhit, frame);
        if (frame.ignored) {
            args->valid[i] = 0;
        }
    }
}

// Whether the ray from origin along d over [t_min, t_max] passes every box
// of t.sparse_boxes (false when it holds none), told in doubles with room for
// the rounding of a hit Embree would report: each box widened by
// sparse_box_slack of the largest coordinate of the box and of the origin,
// and the distance range by 1e-3 of its own, far more than the rounding of
// a hit's distance unless the ray runs within about 1e-4 radians of the
// face's plane. Most boxes lie above or below the segment's heights.
bool passes_sparse_boxes(const Traversable& t, float3 origin, float3 d, float t_min, float t_max) {
    if (t.sparse_boxes.empty()) {
        return false;
    }
    constexpr double distance_slack = 1e-3;
    const double o[3] = {origin.x, origin.y, origin.z};
    const double v[3] = {d.x, d.y, d.z};
    double origin_size = 0.0;
    for (const double c : o) {
        const double size = c < 0.0 ? -c : c;
        origin_size = size > origin_size ? size : origin_size;
    }
    const double reach = sparse_box_slack * origin_size;
    const double first = t_min - distance_slack * (1.0 + std::fabs(t_min));
    const double last = t_max + distance_slack * (1.0 + std::fabs(t_max));
    const double z_first = o[2] + first * v[2];
    const double z_last = o[2] + last * v[2];
    const double z_low = z_first < z_last ? z_first : z_last;
    const double z_high = z_first < z_last ? z_last : z_first;
    for (const Traversable::SparseBox& box : t.sparse_boxes) {
        if (box.hi[2] + reach < z_low || box.lo[2] - reach > z_high) {
            continue;
        }
        double enter = first;
        double leave = last;
        bool passed = false;
        for (int a = 0; a < 3; ++a) {
            const double from = box.lo[a] - reach - o[a];
            const double to = box.hi[a] + reach - o[a];
            if (v[a] == 0.0) {
                passed = passed || from > 0.0 || to < 0.0;
                continue;
            }
            const double t0 = from / v[a];
            const double t1 = to / v[a];
            const double near = t0 < t1 ? t0 : t1;
            const double far = t0 < t1 ? t1 : t0;
            enter = near > enter ? near : enter;
            leave = far < leave ? far : leave;
        }
        if (!passed && !(enter > leave)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void run_raygen_row(LaunchState& state, unsigned int y, unsigned int z) {
    current_launch = &state;
    ProgramFrame frame;
    frame.sbt_data = state.sbt.raygenRecord + OPTIX_SBT_RECORD_HEADER_SIZE;
    for (unsigned int x = 0; x < state.dimensions.x; ++x) {
        frame.launch_index = uint3{x, y, z};
        run_program(state.raygen, frame);
    }
    current_launch = nullptr;
}

const void* current_launch_params() { return current_launch->params.data(); }

}  // namespace vora::gpu_host

using vora::gpu_host::current_frame;
using vora::gpu_host::current_launch;

uint3 optixGetLaunchIndex() { return current_frame->launch_index; }

uint3 optixGetLaunchDimensions() { return current_launch->dimensions; }

void optixTrace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin, float tmax, float,
                unsigned int, unsigned int ray_flags, unsigned int sbt_offset, unsigned int sbt_stride,
                unsigned int miss_sbt_index, unsigned int& p0, unsigned int& p1) {
    using namespace vora::gpu_host;
    const LaunchState& launch = *current_launch;
    ProgramFrame frame;
    frame.launch_index = current_frame->launch_index;
    frame.payload[0] = &p0;
    frame.payload[1] = &p1;
    frame.origin = origin;
    frame.direction = direction;
    frame.t_max = tmax;
    const auto* traversable = reinterpret_cast<const Traversable*>(handle);
    bool hit = false;
    if (traversable != nullptr && traversable->traces(origin, direction) &&
        !passes_sparse_boxes(*traversable, origin, direction, tmin, tmax)) {
        const RTCScene scene = traversable->scene_for(origin, direction, launch.watertight);
        if ((ray_flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT) != 0 &&
            (ray_flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT) != 0) {
            RTCRay ray = vora::embree_api::make_ray(origin, direction, tmin, tmax);
            vora::embree_api::occluded1(scene, ray);
            if (ray.tfar < 0.0f) {
                return;  // occluded; the closest-hit program is disabled
            }
        } else {
            RTCRayHit query = vora::embree_api::make_ray_hit(origin, direction, tmin, tmax);
            if ((ray_flags & OPTIX_RAY_FLAG_DISABLE_ANYHIT) != 0) {
                vora::embree_api::intersect1(scene, query);
            } else {
                const AnyHitQuery any{&launch, traversable, &frame, sbt_offset + sbt_stride * 0u};
                vora::embree_api::intersect1_filtered(scene, query, &run_anyhit_programs,
                                                      &any);
            }
            hit = query.hit.geomID != RTC_INVALID_GEOMETRY_ID;
            if (hit) {
                frame.t_max = query.ray.tfar;
                frame.primitive = query.hit.primID;
                frame.u = query.hit.u;
                frame.v = query.hit.v;
                unsigned int instance_sbt_offset = 0;
                if (traversable->is_instance_scene) {
                    // Triangles placed in world coordinates are the instance's own geometry.
                    const unsigned int index =
                        query.hit.instID[0] != RTC_INVALID_GEOMETRY_ID ? query.hit.instID[0] : query.hit.geomID;
                    const InstanceRecord& instance = traversable->instances[index];
                    frame.instance_index = index;
                    frame.instance_id = instance.instance_id;
                    frame.transform = instance.transform;
                    instance_sbt_offset = instance.sbt_offset;
                }
                if ((ray_flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT) != 0) {
                    return;
                }
                // One build input with one record: the geometry's own index is 0.
                const unsigned int record = instance_sbt_offset + sbt_offset + sbt_stride * 0u;
                HostProgram program = table_program(launch.sbt.hitgroupRecordBase,
                                                    launch.sbt.hitgroupRecordStrideInBytes,
                                                    launch.sbt.hitgroupRecordCount, record, frame.sbt_data);
                if (program == nullptr) {
                    current_launch->failed = true;
                    return;
                }
                run_program(program, frame);
                return;
            }
        }
    }
    HostProgram program = table_program(launch.sbt.missRecordBase, launch.sbt.missRecordStrideInBytes,
                                        launch.sbt.missRecordCount, miss_sbt_index, frame.sbt_data);
    if (program == nullptr) {
        current_launch->failed = true;
        return;
    }
    run_program(program, frame);
}

unsigned int optixGetPayload_0() { return *current_frame->payload[0]; }
unsigned int optixGetPayload_1() { return *current_frame->payload[1]; }
void optixSetPayload_0(unsigned int value) { *current_frame->payload[0] = value; }
void optixSetPayload_1(unsigned int value) { *current_frame->payload[1] = value; }
unsigned int optixGetPrimitiveIndex() { return current_frame->primitive; }
unsigned int optixGetInstanceId() { return current_frame->instance_id; }
unsigned int optixGetInstanceIndex() { return current_frame->instance_index; }
float optixGetRayTmax() { return current_frame->t_max; }
float2 optixGetTriangleBarycentrics() { return float2{current_frame->u, current_frame->v}; }
float3 optixGetWorldRayOrigin() { return current_frame->origin; }
float3 optixGetWorldRayDirection() { return current_frame->direction; }

void optixGetObjectToWorldTransformMatrix(float m[12]) {
    std::memcpy(m, current_frame->transform, 12 * sizeof(float));
}

unsigned long long optixGetSbtDataPointer() { return current_frame->sbt_data; }

void optixIgnoreIntersection() { current_frame->ignored = true; }
