#include "turbid/state/turbid_field_storage.h"

namespace vora {

void TurbidFieldStorage::retain_compatible(const TurbidDomainStorage& domain_storage,
                                           const TurbidStateStorage& states) {
    for (auto it = fields.begin(); it != fields.end();) {
        const backend::TurbidFieldToken& token = it->second.token;
        bool keep = false;
        const auto key = domain_storage.domain_keys.find(token.domain_id);
        const auto state = states.states.find(token.state_token.state_id);
        if (key != domain_storage.domain_keys.end() && state != states.states.end() &&
            state->second.token == token.state_token) {
            const auto state_key = domain_storage.domain_keys.find(state->second.domain_id);
            keep = state_key != domain_storage.domain_keys.end() &&
                   backend::turbid_state_matches_domain(state->second,
                                                        domain_storage.residents.at(state_key->second));
        }
        if (keep) {
            ++it;
        } else {
            domains.erase(token.domain_id);
            it = fields.erase(it);
        }
    }
}

}  // namespace vora
