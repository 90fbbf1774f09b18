#pragma once

// The thermal or SIF source fields that the backward tracer reads, resolved
// once per render for every backend instance of the scene relations.

#include <cstdint>
#include <exception>
#include <unordered_map>

#include "turbid/state/turbid_field_storage.h"

namespace vora::backend {

class TurbidObservationFields {
public:
    struct Instance {
        const OwnedTurbidField* field = nullptr;  // null: the instance's own settings apply
        std::uint64_t owner = 0;                  // the field owner of the instance's part
        const char* owner_error = nullptr;        // why no field owner answers, if so
        std::exception_ptr stale;                 // the field did not resolve
    };

    TurbidObservationFields(const TurbidFieldStorage& fields, const TurbidDomainSource& source,
                            const TurbidStateStorage& states, TurbidObservationSourceKind kind);

    // The field of an instance, null when none covers it; rethrows a stale
    // field's error.
    const Instance* field_for(std::int32_t instance) const;

    // The first of `bands` finite source values of the instance's leaf, front
    // or back; throws what the lookup of one band throws.
    static const float* spectral_source(const Instance& entry, const float position[3], const float normal[3],
                                        bool back, std::uint64_t bands);

private:
    std::unordered_map<std::int32_t, Instance> instances_;
};

}  // namespace vora::backend
