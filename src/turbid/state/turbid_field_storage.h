#pragma once

// A scene manager's turbid orientation fields, at most one per domain.

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/state/turbid_state_storage.h"

namespace vora {

// Which source a field lookup serves.
enum class TurbidObservationSourceKind : std::uint8_t { thermal = 1, sif = 2 };

class TurbidFieldStorage {
public:
    struct Entry {
        std::uint64_t field_id = 0;
        std::uint64_t state_id = 0;
    };

    std::size_t size() const { return by_domain_.size(); }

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

private:
    std::map<std::uint64_t, Entry> by_domain_;
};

}  // namespace vora
