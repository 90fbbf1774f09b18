#pragma once

// Membership of a path in the optical turbid media it crosses: a boundary hit
// of a medium instance adds the pair when the path was outside it and removes
// it when the path was inside.

#include <cstdint>
#include <vector>

#include "physics/optical_turbid_medium.h"
#include "platform/portability.h"

namespace vora::embree {

// The medium that material_id bounds, -1 for an ordinary surface.
inline std::int32_t medium_of_material(const std::vector<std::int32_t>& material_medium_ids,
                                       std::int32_t material_id) {
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= material_medium_ids.size()) {
        return -1;
    }
    const std::int32_t medium = material_medium_ids[static_cast<std::size_t>(material_id)];
    return medium >= 0 ? medium : -1;
}

// The slot holding the pair, -1 when the set does not hold it.
VORA_HD inline std::int32_t turbid_member_slot(const ActiveTurbidMedia& media, std::int32_t medium,
                                               std::int32_t instance) {
    for (std::int32_t k = 0; k < media.count; ++k) {
        if (media.medium_id[k] == medium && media.instance_id[k] == instance) {
            return k;
        }
    }
    return -1;
}

// Appends the pair with no observed length yet; false, leaving the set
// unchanged, when it already holds the most pairs it can.
VORA_HD inline bool add_turbid_member(ActiveTurbidMedia& media, std::int32_t medium, std::int32_t instance) {
    if (media.count >= max_active_turbid_media) {
        return false;
    }
    media.medium_id[media.count] = medium;
    media.instance_id[media.count] = instance;
    media.observation_distance[media.count] = 0.0f;
    ++media.count;
    return true;
}

// False when a ninth pair would be added; the set is then left unchanged.
// Removal keeps the order of the remaining pairs and their floats.
VORA_HD inline bool toggle_turbid_membership(ActiveTurbidMedia& media, std::int32_t medium, std::int32_t instance) {
    const std::int32_t slot = turbid_member_slot(media, medium, instance);
    if (slot < 0) {
        return add_turbid_member(media, medium, instance);
    }
    for (std::int32_t j = slot + 1; j < media.count; ++j) {
        media.medium_id[j - 1] = media.medium_id[j];
        media.instance_id[j - 1] = media.instance_id[j];
        media.observation_distance[j - 1] = media.observation_distance[j];
    }
    --media.count;
    return true;
}

}  // namespace vora::embree
