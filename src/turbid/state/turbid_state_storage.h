#pragma once

// A scene manager's turbid sample states, at most one per resident domain.
// Each state is named by a token; the identity members below are what the
// domain commit's pruning reads. Value columns join them with the state builds.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "turbid/domain/turbid_domain_storage.h"

namespace vora::turbid {

// One version of one state; equal tokens name the same version.
struct TurbidStateToken {
    std::uint64_t state_id = 0;
    std::uint64_t domain_id = 0;
    std::uint8_t stage = 0;
    std::uint64_t workflow_revision = 0;
    std::uint64_t domain_revision = 0;
    std::uint64_t transport_revision = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t property_revision = 0;
    std::uint64_t illumination_revision = 0;
    std::uint64_t microclimate_revision = 0;
    std::uint64_t sampling_revision = 0;

    bool operator==(const TurbidStateToken&) const = default;
};

}  // namespace vora::turbid

namespace vora {
namespace backend {

struct OwnedTurbidState {
    std::uint64_t domain_id = 0;
    turbid::TurbidStateToken token;
    std::vector<std::uint64_t> sample_ids;  // the domain's sample identifiers, in sampling order
    std::vector<float> sample_weights;
};

// Whether a state still describes its domain's Resident: identifiers, the six
// descriptor revisions, the sampling revision and the sample identifiers in order.
bool turbid_state_matches_domain(const OwnedTurbidState& state, const TurbidDomainStorage::Resident& domain);

}  // namespace backend

class TurbidStateStorage {
public:
    // Erases every state whose domain is gone or no longer matches it.
    void retain_compatible(const TurbidDomainStorage& domains);

    std::size_t size() const { return states.size(); }

    std::unordered_map<std::uint64_t, backend::OwnedTurbidState> states;  // state identifier -> state
    std::unordered_map<std::uint64_t, std::uint64_t> domains;             // domain identifier -> state identifier
};

}  // namespace vora
