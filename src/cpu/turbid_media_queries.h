#pragma once

// Queries of the CPU scene over its optical turbid media: which medium
// instances enclose a point, and the hot-spot-corrected transmittance of a
// shadow segment. Called from renderer worker threads; they only read.

#include "cpu/embree_scene_manager.h"
#include "physics/optical_turbid_medium.h"

namespace vora::embree {

// Optical depth of one path segment through the media; the per-slot shares
// refer to the slots of the path's own ActiveTurbidMedia.
struct TurbidSegmentDepth {
    float optical_depth = 0.0f;
    bool blocked = false;
    float shared_length[max_active_turbid_media] = {};
    float shared_optical_depth[max_active_turbid_media] = {};
};

// The medium instances whose boundary the ray from origin first crosses as an
// exit; at most eight, in the order their boundaries are met.
ActiveTurbidMedia collect_enclosing_turbid_media(const EmbreeSceneManager& scene, float3 origin,
                                                 const float3& direction);

// Collects into out and appends every new pair to running (when given); false
// when running would overflow, leaving out untouched.
bool merge_enclosing_turbid_media(const EmbreeSceneManager& scene, const float3& origin, const float3& direction,
                                  ActiveTurbidMedia& out, ActiveTurbidMedia* running);

float turbid_shadow_transmittance(const EmbreeSceneManager& scene, const TurbidSegmentDepth& segment,
                                  const ActiveTurbidMedia& active, const float3& source_direction,
                                  const float3& observation_direction);

}  // namespace vora::embree
