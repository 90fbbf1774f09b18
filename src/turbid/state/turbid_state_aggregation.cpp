/*
 * Reduces a host-resident state to one aggregate per owner of its domain. Sample weights are
 * gathered from the domain's samples, each owner's contiguous sample range goes to
 * reduce_turbid_state_group, and the owner's instance and component ids are stamped on the result.
 */
#include "turbid/state/turbid_state_aggregation.h"

#include <stdexcept>

namespace vora::backend {

void check_turbid_aggregation_fields(std::span<const TurbidStateField> fields) {
    if (fields.empty()) {
        throw std::invalid_argument("Turbid aggregation fields cannot be empty");
    }
}

std::vector<TurbidComponentAggregate> aggregate_turbid_state_host(const TurbidStateStorage& states,
                                                                  const turbid::TurbidStateToken& token,
                                                                  const TurbidDomainSource& domains,
                                                                  std::span<const TurbidStateField> fields) {
    // Done before resolve, so an empty request fails without touching storage.
    check_turbid_aggregation_fields(fields);
    // resolve throws on a stale token or on a state that no longer validates against its domain.
    const OwnedTurbidState& state = states.resolve(token, domains);
    const TurbidResidentDomainView domain = domains.resident(state.domain_id);
    std::vector<float> weights;
    weights.reserve(domain.samples.size());
    for (const turbid::TurbidLeafAreaSample& sample : domain.samples) {
        weights.push_back(sample.weight);
    }
    std::vector<TurbidComponentAggregate> groups;
    groups.reserve(domain.owners.size());
    for (std::size_t g = 0; g < domain.owners.size(); ++g) {
        // Owner g holds samples [owner_offsets[g], owner_offsets[g+1]), so owner_offsets has one
        // more entry than owners.
        TurbidComponentAggregate group = reduce_turbid_state_group(
            {weights, state.p_sun, state.sunlit, state.shaded, domain.owner_offsets[g], domain.owner_offsets[g + 1]},
            fields);
        group.instance_id = domain.owners[g].instance_id;
        group.component_id = domain.owners[g].component_id;
        groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace vora::backend
