#pragma once

// A scene manager's turbid orientation fields, at most one per domain.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/state/turbid_state_storage.h"

namespace vora {

// Which source a field lookup serves.
enum class TurbidObservationSourceKind : std::uint8_t { thermal = 1, sif = 2 };

namespace backend {

// One version of one orientation field, embedding the token of its state.
struct TurbidFieldToken {
    std::uint64_t field_id = 0;
    std::uint64_t domain_id = 0;
    turbid::TurbidStateToken state_token;
    std::uint64_t field_revision = 0;

    bool operator==(const TurbidFieldToken&) const = default;
};

// The identity of a field; its cells and sources join it with the field builds.
struct OwnedTurbidField {
    TurbidFieldToken token;
};

}  // namespace backend

class TurbidFieldStorage {
public:
    using Entry = backend::OwnedTurbidField;

    // Erases every field whose domain is gone or whose state is no longer the
    // committed, domain-compatible version its token names.
    void retain_compatible(const TurbidDomainStorage& domains, const TurbidStateStorage& states);

    std::size_t size() const { return fields.size(); }

    // The field observing a backend instance for a source kind, null when none
    // does. No stored field refers to instances yet, so none ever does.
    const Entry* observation_field_for_backend_instance(const TurbidDomainStorage&, const TurbidStateStorage&,
                                                        std::int32_t, TurbidObservationSourceKind) const {
        return nullptr;
    }

    // The observing field's source value of one band at a leaf; without an
    // observing field there is none.
    float lookup_spectral_backend_instance(const TurbidDomainStorage&, const TurbidStateStorage&, std::int32_t,
                                           const float*, const float*, TurbidObservationSourceKind, std::uint64_t,
                                           bool) const {
        throw std::invalid_argument("Turbid collision has no compatible resident spectral source");
    }

    std::unordered_map<std::uint64_t, backend::OwnedTurbidField> fields;  // field identifier -> field
    std::unordered_map<std::uint64_t, std::uint64_t> domains;            // domain identifier -> field identifier
};

}  // namespace vora
