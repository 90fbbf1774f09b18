#pragma once

// The one place that includes Embree. Embree 4 is preferred; Debian 12 ships
// Embree 3.13, whose single-ray queries take an explicit intersect context.
#if VORA_EMBREE_MAJOR >= 4
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

#include <cmath>
#include <limits>

namespace vora::embree_api {

inline constexpr int major_version = VORA_EMBREE_MAJOR;

// Embree asserts (and aborts the process in builds with assertions, such as
// Debian's) on rays it cannot trace: a coordinate beyond about 1.8e18 (NaN and
// infinities included), a near distance below 0 or NaN, a NaN far distance.
// The wrappers below leave such rays untraced: no hit, not occluded.
inline constexpr float largest_ray_coordinate = 1.8e18f;

inline bool is_traceable(const RTCRay& ray) {
    const float coordinates[6] = {ray.org_x, ray.org_y, ray.org_z, ray.dir_x, ray.dir_y, ray.dir_z};
    for (const float c : coordinates) {
        if (!(std::fabs(c) <= largest_ray_coordinate)) {
            return false;
        }
    }
    return ray.tnear >= 0.0f && ray.tnear <= std::numeric_limits<float>::infinity() && !std::isnan(ray.tfar);
}

// Sets ray to the one from origin along direction over [t_near, t_far] with
// every mask bit set; Vec3 is any type with members x, y and z. Written field
// by field in place: a copy of a ray assembled on the stack would read it back
// wider than it was stored, which stalls the store forwarding at every query.
template <typename Vec3>
inline void set_ray(RTCRay& ray, Vec3 origin, Vec3 direction, float t_near, float t_far) {
    ray.org_x = origin.x;
    ray.org_y = origin.y;
    ray.org_z = origin.z;
    ray.tnear = t_near;
    ray.dir_x = direction.x;
    ray.dir_y = direction.y;
    ray.dir_z = direction.z;
    ray.time = 0.0f;
    ray.tfar = t_far;
    ray.mask = 0xFFFFFFFFu;
    ray.id = 0;
    ray.flags = 0;
}

template <typename Vec3>
inline RTCRay make_ray(Vec3 origin, Vec3 direction, float t_near, float t_far) {
    RTCRay ray;
    set_ray(ray, origin, direction, t_near, t_far);
    return ray;
}

// The same ray as a closest-hit query with no hit recorded yet.
template <typename Vec3>
inline RTCRayHit make_ray_hit(Vec3 origin, Vec3 direction, float t_near, float t_far) {
    RTCRayHit query;
    set_ray(query.ray, origin, direction, t_near, t_far);
    query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    query.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    return query;
}

// Closest hit of one ray; ray.mask must be set by the caller (all bits).
inline void intersect1(RTCScene scene, RTCRayHit& ray_hit) {
    if (!is_traceable(ray_hit.ray)) {
        return;
    }
#if VORA_EMBREE_MAJOR >= 4
    rtcIntersect1(scene, &ray_hit);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect1(scene, &context, &ray_hit);
#endif
}

// A query context with a pointer for the filter the query runs on every
// candidate hit; the filter gets the context's address.
struct FilterContext {
#if VORA_EMBREE_MAJOR >= 4
    RTCRayQueryContext base;
#else
    RTCIntersectContext base;
#endif
    const void* data = nullptr;
};

// The scene flag that lets a query's own filter run on the scene's geometry.
#if VORA_EMBREE_MAJOR >= 4
inline constexpr RTCSceneFlags query_filter_scene_flag = RTC_SCENE_FLAG_FILTER_FUNCTION_IN_ARGUMENTS;
#else
inline constexpr RTCSceneFlags query_filter_scene_flag = RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION;
#endif

// Closest hit of one ray among the candidates filter keeps (it clears
// args->valid[i] to drop one); data reaches it through filter_data(args).
inline void intersect1_filtered(RTCScene scene, RTCRayHit& ray_hit, RTCFilterFunctionN filter, const void* data) {
    if (!is_traceable(ray_hit.ray)) {
        return;
    }
    FilterContext context;
#if VORA_EMBREE_MAJOR >= 4
    rtcInitRayQueryContext(&context.base);
    context.data = data;
    RTCIntersectArguments arguments;
    rtcInitIntersectArguments(&arguments);
    arguments.flags = RTC_RAY_QUERY_FLAG_INVOKE_ARGUMENT_FILTER;
    arguments.filter = filter;
    arguments.context = &context.base;
    rtcIntersect1(scene, &ray_hit, &arguments);
#else
    rtcInitIntersectContext(&context.base);
    context.base.filter = filter;
    context.data = data;
    rtcIntersect1(scene, &context.base, &ray_hit);
#endif
}

inline const void* filter_data(const RTCFilterFunctionNArguments* args) {
    return reinterpret_cast<const FilterContext*>(args->context)->data;
}

// Any hit; on occlusion Embree sets ray.tfar to -inf.
inline void occluded1(RTCScene scene, RTCRay& ray) {
    if (!is_traceable(ray)) {
        return;
    }
#if VORA_EMBREE_MAJOR >= 4
    rtcOccluded1(scene, &ray);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded1(scene, &context, &ray);
#endif
}

// Rays per packet of the coherent queries below. Eight: the sixteen-wide
// kernels run 512-bit instructions, which slow the scalar work between the
// queries by more than they save.
inline constexpr int packet_size = 8;

// Closest hits of a packet of rays that start close together and run nearly
// parallel (a pixel's camera rays, their sun rays); valid[k] is -1 for lanes
// to trace and 0 for others, and every valid lane must be traceable. Embree
// walks the tree once for the whole packet, with the same hits as ray by ray.
inline void intersect8_coherent(const int* valid, RTCScene scene, RTCRayHit8& ray_hit) {
#if VORA_EMBREE_MAJOR >= 4
    RTCIntersectArguments arguments;
    rtcInitIntersectArguments(&arguments);
    arguments.flags = RTC_RAY_QUERY_FLAG_COHERENT;
    rtcIntersect8(valid, scene, &ray_hit, &arguments);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    rtcIntersect8(valid, scene, &context, &ray_hit);
#endif
}

// Occlusion of such a packet; occluded lanes get tfar -inf.
inline void occluded8_coherent(const int* valid, RTCScene scene, RTCRay8& ray) {
#if VORA_EMBREE_MAJOR >= 4
    RTCOccludedArguments arguments;
    rtcInitOccludedArguments(&arguments);
    arguments.flags = RTC_RAY_QUERY_FLAG_COHERENT;
    rtcOccluded8(valid, scene, &ray, &arguments);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    rtcOccluded8(valid, scene, &context, &ray);
#endif
}

}  // namespace vora::embree_api
