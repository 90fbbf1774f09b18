#include "turbid/state/resident_turbid_domains.h"

#include <stdexcept>

namespace vora::backend {

// The domain storage keeps no resident domain yet: every identifier is stale
// and the relations are empty.
ResidentTurbidDomains::ResidentTurbidDomains(const TurbidDomainStorage& storage) : storage_(storage) {}

TurbidResidentDomainView ResidentTurbidDomains::resident(std::uint64_t) const {
    throw std::invalid_argument("Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
}

bool ResidentTurbidDomains::is_resident(std::uint64_t) const {
    return false;
}

std::vector<std::uint64_t> ResidentTurbidDomains::domain_ids() const {
    return {};
}

TurbidRelationsView ResidentTurbidDomains::relations() const {
    return {};
}

void ResidentTurbidDomains::validate_domain(std::uint64_t domain_id) const {
    resident(domain_id);
}

}  // namespace vora::backend
