#pragma once

// The one place that includes Embree. Embree 4 is preferred; Debian 12 ships
// Embree 3.13, whose single-ray queries take an explicit intersect context.
#if VORA_EMBREE_MAJOR >= 4
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

namespace vora::embree_api {

inline constexpr int major_version = VORA_EMBREE_MAJOR;

// Closest hit of one ray; ray.mask must be set by the caller (all bits).
inline void intersect1(RTCScene scene, RTCRayHit& ray_hit) {
#if VORA_EMBREE_MAJOR >= 4
    rtcIntersect1(scene, &ray_hit);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect1(scene, &context, &ray_hit);
#endif
}

// Any hit; on occlusion Embree sets ray.tfar to -inf.
inline void occluded1(RTCScene scene, RTCRay& ray) {
#if VORA_EMBREE_MAJOR >= 4
    rtcOccluded1(scene, &ray);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded1(scene, &context, &ray);
#endif
}

}  // namespace vora::embree_api
