#pragma once

// A scene manager's turbid sample states, at most one per domain, each named
// by a token whose every member must match for the state to resolve.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "turbid/state/turbid_domain_view.h"
#include "turbid/state/turbid_state_token.h"
#include "turbid/state/turbid_state_values.h"

namespace vora {
namespace backend {

struct OwnedTurbidState {
    std::uint64_t domain_id = 0;
    turbid::TurbidStateToken token;
    std::vector<std::uint64_t> sample_ids;
    std::vector<float> sample_weights;
    std::vector<float> p_sun;
    TurbidStateBranch sunlit;
    TurbidStateBranch shaded;
    TurbidRadiationSpectrum spectrum;
    // 1: the values live in backend buffers, only identities and bands here.
    std::uint8_t device_resident = 0;

    void validate(const TurbidResidentDomainView& domain, const TurbidDomainSource& domains) const;
};

class TurbidStateStorage {
public:
    std::unordered_map<std::uint64_t, OwnedTurbidState> states;
    std::unordered_map<std::uint64_t, std::uint64_t> domains;  // domain id -> state id

    std::size_t size() const { return states.size(); }

    // The token of the domain's state built from values: the current token
    // when nothing changed, else a new revision (or a new state).
    turbid::TurbidStateToken build(std::uint64_t domain_id, const TurbidDomainSource& source, TurbidStateSoA values);

    // The state a token names; the stale-token error unless it is the
    // current version of a state that still matches its domain.
    const OwnedTurbidState& resolve(const turbid::TurbidStateToken& token, const TurbidDomainSource& source) const;

    // Device-resident states of the GPU process stages.
    turbid::TurbidStateToken build_device_radiation(std::uint64_t domain_id, const TurbidDomainSource& source,
                                                    std::uint64_t workflow_revision, std::vector<float> wavelengths,
                                                    std::vector<float> band_widths);
    turbid::TurbidStateToken build_device_static_physiology(std::uint64_t domain_id, const TurbidDomainSource& source,
                                                            std::uint64_t workflow_revision,
                                                            const turbid::TurbidStateToken& radiation_token);
    turbid::TurbidStateToken build_device_energy_balance(std::uint64_t domain_id, const TurbidDomainSource& source,
                                                         std::uint64_t workflow_revision,
                                                         const turbid::TurbidStateToken& source_token);

    // Drops every state whose domain is gone or was rebuilt, extended or re-revised.
    void retain_compatible(const TurbidDomainSource& source);

private:
    turbid::TurbidStateToken build_device_from(std::uint64_t domain_id, const TurbidDomainSource& source,
                                               std::uint64_t workflow_revision,
                                               const turbid::TurbidStateToken& source_token, std::uint8_t stage);
    turbid::TurbidStateToken replace(const TurbidResidentDomainView& domain, const TurbidDomainSource& source,
                                     OwnedTurbidState state, std::uint8_t stage, std::uint64_t workflow_revision);
};

// State identifiers in ascending order.
std::vector<std::uint64_t> sorted_turbid_ids(const TurbidStateStorage& storage);

}  // namespace backend

using backend::TurbidStateStorage;

}  // namespace vora
