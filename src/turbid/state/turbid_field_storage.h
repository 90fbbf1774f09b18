#pragma once

// A scene manager's turbid orientation fields, at most one per domain, each
// named by a token that embeds the token of the state it was built from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "turbid/state/turbid_domain_view.h"
#include "turbid/state/turbid_field_topology.h"
#include "turbid/state/turbid_state_storage.h"

namespace vora {
namespace backend {

// What a field's source spectra hold.
enum class TurbidObservationSourceKind : std::uint8_t { none = 0, thermal = 1, sif = 2 };

struct TurbidFieldToken {
    std::uint64_t field_id = 0;
    std::uint64_t domain_id = 0;
    turbid::TurbidStateToken state_token;
    std::uint64_t field_revision = 0;
};

struct OwnedTurbidField : TurbidFieldTopology {
    TurbidFieldToken token;
    TurbidFieldChannels channels;
    std::uint64_t memory_budget = 0;
    std::vector<turbid::TurbidSampleOwner> owners;
    std::uint8_t device_topology_pending = 0;
    std::uint64_t host_plan_cell_count = 0;
    std::uint64_t device_key_generation_count = 0;
    std::uint64_t device_sort_count = 0;
    std::uint64_t device_split_count = 0;
    std::uint64_t device_classify_invocation_count = 0;
    std::uint64_t device_scan_invocation_count = 0;
    std::uint64_t device_fill_invocation_count = 0;
    std::string topology_source;
    TurbidObservationSourceKind observation_source_kind = TurbidObservationSourceKind::none;
    std::vector<float> source_wavelengths;
    std::vector<float> source_emissivity;
    std::vector<float> source_excitation_wavelengths;
    std::vector<float> source_matrix_first;
    std::vector<float> source_matrix_second;
    std::vector<float> spectral_source_front;  // [cell x bin x band]
    std::vector<float> spectral_source_back;
    std::uint8_t device_spectral_source_required = 0;
};

class TurbidFieldStorage {
public:
    std::unordered_map<std::uint64_t, OwnedTurbidField> fields;
    std::unordered_map<std::uint64_t, std::uint64_t> domains;  // domain id -> field id

    std::size_t size() const { return fields.size(); }

    // Builds the field of the state's domain, or returns the current token
    // when it was built from the same state, channels and budget (unless
    // renew asks for a new revision regardless).
    TurbidFieldToken build(const TurbidDomainSource& source, const TurbidStateStorage& states,
                           const turbid::TurbidStateToken& state_token, TurbidFieldChannels channels,
                           std::uint64_t memory_budget, bool device_pending, bool renew = false);

    const OwnedTurbidField& resolve(const TurbidFieldToken& token, const TurbidDomainSource& source,
                                    const TurbidStateStorage& states) const;
    OwnedTurbidField& resolve(const TurbidFieldToken& token, const TurbidDomainSource& source,
                              const TurbidStateStorage& states);

    // Drops every field whose state is no longer the current state of an
    // unchanged resident domain.
    void retain_compatible(const TurbidDomainSource& source, const TurbidStateStorage& states);

    // The source field of a kind that covers a backend instance, or null.
    const OwnedTurbidField* observation_field_for_backend_instance(const TurbidDomainSource& source,
                                                                   const TurbidStateStorage& states,
                                                                   std::int32_t instance,
                                                                   TurbidObservationSourceKind kind) const;

    // One band of that field's front or back source at a leaf.
    float lookup_spectral_backend_instance(const TurbidDomainSource& source, const TurbidStateStorage& states,
                                           std::int32_t instance, const float position[3], const float normal[3],
                                           TurbidObservationSourceKind kind, std::uint64_t band, bool back) const;
};

[[noreturn]] void throw_stale_turbid_field_token();

}  // namespace backend

using backend::TurbidFieldStorage;
using backend::TurbidObservationSourceKind;

}  // namespace vora
