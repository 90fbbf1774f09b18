#include "turbid/state/turbid_state_storage.h"

namespace vora {
namespace backend {

bool turbid_state_matches_domain(const OwnedTurbidState& state, const TurbidDomainStorage::Resident& domain) {
    const TurbidDomainDescriptor& d = domain.request.request.descriptor;
    const turbid::TurbidStateToken& t = state.token;
    if (state.domain_id != domain.domain_id || t.domain_id != domain.domain_id ||
        t.domain_revision != d.domain_revision || t.geometry_revision != d.geometry_revision ||
        t.transport_revision != d.transport_revision || t.property_revision != d.property_revision ||
        t.illumination_revision != d.illumination_revision || t.microclimate_revision != d.microclimate_revision ||
        t.sampling_revision != domain.sampling.sampling_revision ||
        state.sample_ids.size() != domain.sampling.samples.size()) {
        return false;
    }
    for (std::size_t i = 0; i < state.sample_ids.size(); ++i) {
        if (state.sample_ids[i] != domain.sampling.samples[i].sample_id) {
            return false;
        }
    }
    return true;
}

}  // namespace backend

void TurbidStateStorage::retain_compatible(const TurbidDomainStorage& domain_storage) {
    for (auto it = states.begin(); it != states.end();) {
        const backend::OwnedTurbidState& state = it->second;
        const auto key = domain_storage.domain_keys.find(state.domain_id);
        const bool keep = key != domain_storage.domain_keys.end() &&
                          backend::turbid_state_matches_domain(state, domain_storage.residents.at(key->second));
        if (keep) {
            ++it;
        } else {
            domains.erase(state.domain_id);
            it = states.erase(it);
        }
    }
}

}  // namespace vora
