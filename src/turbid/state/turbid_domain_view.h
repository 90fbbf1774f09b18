#pragma once

// What the state and field layers read of a scene's resident turbid domains
// and scene relations, independent of how the domain layer stores them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "turbid/domain/turbid_domain_request.h"
#include "turbid/domain/turbid_leaf_samples.h"
#include "turbid/domain/turbid_scene_relations.h"

namespace vora {

namespace backend {

struct TurbidDomainRevisions {
    std::uint64_t domain = 0;
    std::uint64_t geometry = 0;
    std::uint64_t transport = 0;
    std::uint64_t property = 0;
    std::uint64_t illumination = 0;
    std::uint64_t microclimate = 0;
};

// One resident domain: its descriptor's revisions and components and its
// current sampling result.
struct TurbidResidentDomainView {
    std::uint64_t domain_id = 0;
    std::uint64_t domain_key = 0;
    TurbidDomainRevisions revisions;
    std::span<const TurbidComponent> components;
    // The sampling result.
    std::uint64_t sampling_domain_revision = 0;
    std::uint64_t sampling_geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    std::uint32_t orientation_theta_bins = 0;
    std::uint32_t orientation_phi_bins = 0;
    std::uint64_t max_samples_per_leaf_cell = 0;
    std::span<const turbid::TurbidLeafAreaSample> samples;
    std::span<const turbid::TurbidSampleOwner> owners;
    std::span<const std::uint64_t> owner_offsets;
};

struct TurbidRelationsView {
    std::span<const TurbidSceneOwner> owners;
    std::span<const TurbidScenePart> parts;
    std::span<const float> vertices;
    std::span<const std::uint32_t> triangles;
};

// A scene's committed domains as the state and field layers see them.
class TurbidDomainSource {
public:
    virtual ~TurbidDomainSource() = default;
    // The resident domain of an identifier; the stale-domain error when none.
    virtual TurbidResidentDomainView resident(std::uint64_t domain_id) const = 0;
    virtual bool is_resident(std::uint64_t domain_id) const = 0;
    // Resident domain identifiers in ascending order.
    virtual std::vector<std::uint64_t> domain_ids() const = 0;
    virtual TurbidRelationsView relations() const = 0;
    // The domain layer's own checks of a resident domain's descriptor and
    // sample pool.
    virtual void validate_domain(std::uint64_t domain_id) const = 0;
};

}  // namespace backend
}  // namespace vora
