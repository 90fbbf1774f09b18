#pragma once

// The volume backscatter of optical turbid media seen by a lidar beam and the
// range bin of a return, shared by the CPU renderer and the GPU lidar program.

#include <math.h>
#include <stdint.h>

#include "physics/hemisphere_sampling.h"
#include "physics/optical_turbid_medium.h"
#include "physics/turbid_path_steps.h"
#include "platform/portability.h"

namespace vora::embree {

// Backscatter share of the leaf-angle distribution for a beam of vertical
// cosine mu.
VORA_HD inline float leaf_orientation_factor(int32_t leaf_angle_type, float mu) {
    switch (leaf_angle_type) {
    case 0:
        return 1.0f / 3.0f;
    case 1:
        return 0.625f * mu * mu + 0.125f;
    case 2:
        return 0.375f - 0.125f * mu * mu;
    default:
        return 0.25f * mu * mu + 0.25f;
    }
}

// The factor of a medium's backscatter coefficients for a beam of vertical cosine mu.
VORA_HD inline float medium_backscatter_factor(const OpticalTurbidMediumData& medium, float mu) {
    return leaf_orientation_factor(medium.leaf_angle_type, mu) * medium.leaf_area_density * 0.5f;
}

// Backscatter coefficient of one wavelength from the leaf material's front
// and back reflectance there.
VORA_HD inline float leaf_backscatter(MaterialType type, float front, float back, float factor) {
    if (type == MaterialType::DiffuseTransmitting) {
        return (front + back) * factor / pi_f;
    }
    return 2.0f * front * factor / pi_f;
}

// The bin of a return at range: bins of width dr from min_range on. A range
// within 10 ppm of a bin's start falls in that bin, so that the walks of the
// backends, whose distances round differently, put a surface lying on a bin
// edge in the same bin.
VORA_HD inline int32_t lidar_range_bin(float range, float min_range, float dr) {
    const float q = (range - min_range) / dr;
    const float k = floorf(q + 0.5f);
    return static_cast<int32_t>(k > q && k - q <= 1e-5f * k ? k : q);
}

// Whether the beam's crossing of a medium face (medium >= 0) at hit lies at
// the point of its last one, at start: the faces where voxels meet, met a
// few float steps apart. The members it leaves count from there on, not the
// gaps between the faces. A lattice event lies where it is, however near.
VORA_HD inline bool lidar_crossing_at_last(int32_t medium, const backend::RayHit& hit, float start) {
    return medium >= 0 && !turbid_lattice_event(hit) && hit.t - start <= turbid_event_reach(hit.position);
}

// The nearest point before limit where the beam from origin along d, at
// start on it, leaves the box of a member other than hit_instance (whose face
// it meets at limit), and that member's slot; slot -1 when it leaves none. A
// beam along an edge line of a box may meet no face where it leaves the box.
struct LidarBoxExit {
    float t = 0.0f;
    int32_t slot = -1;
};

VORA_HD inline LidarBoxExit lidar_box_exit(const TurbidMediaTable& table, const ActiveTurbidMedia& members,
                                           int32_t hit_instance, float3 origin, float3 d, float start, float limit) {
    LidarBoxExit exit;
    for (int32_t k = 0; k < members.count; ++k) {
        if (members.instance_id[k] == hit_instance) {
            continue;
        }
        const float t = table.box_exit_before(members.instance_id[k], origin, d, start, exit.slot >= 0 ? exit.t : limit);
        if (t < turbid_no_box_exit) {
            exit.t = t;
            exit.slot = k;
        }
    }
    return exit;
}

}  // namespace vora::embree
