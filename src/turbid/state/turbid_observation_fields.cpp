/*
 * Builds a per-call index from backend instance to the orientation field serving it. The index is
 * keyed by each instance's first scene part and follows that part's domain key to a resident
 * domain and its field. Errors found while indexing, a stale token or an owner that cannot be
 * matched, are stored in the entry and raised only when that instance is queried, so other
 * instances stay usable. spectral_source then finds a cell and bin for a point and normal and
 * returns a pointer into the front or back spectrum.
 */
#include "turbid/state/turbid_observation_fields.h"

#include <cmath>
#include <stdexcept>

#include "turbid/state/turbid_field_lookup.h"

namespace vora::backend {
namespace {

// A linear search that returns the first relation owner with this id, or null.
const TurbidSceneOwner* relation_owner(const TurbidRelationsView& relations, std::uint64_t owner_id) {
    for (const TurbidSceneOwner& owner : relations.owners) {
        if (owner.owner_id == owner_id) {
            return &owner;
        }
    }
    return nullptr;
}

}  // namespace

TurbidObservationFields::TurbidObservationFields(const TurbidFieldStorage& fields, const TurbidDomainSource& source,
                                                 const TurbidStateStorage& states, TurbidObservationSourceKind kind) {
    const TurbidRelationsView relations = source.relations();
    // With no parts or no fields the index stays empty, so field_for returns null for every
    // instance.
    if (relations.parts.empty() || fields.fields.empty()) {
        return;
    }
    const std::vector<std::uint64_t> ids = source.domain_ids();
    for (const TurbidScenePart& part : relations.parts) {
        if (instances_.contains(part.backend_instance_id)) {
            continue;  // the first part of an instance answers for it
        }
        // The entry is created before any field is found. An instance without a field, or with a
        // field of another kind, keeps a null field, and field_for returns null for it.
        Instance& entry = instances_[part.backend_instance_id];
        const OwnedTurbidField* field = nullptr;
        // The first resident domain with the part's key decides the outcome. The search stops
        // there even when that domain has no field.
        for (const std::uint64_t id : ids) {
            if (source.resident(id).domain_key != part.domain_key) {
                continue;
            }
            const auto found = fields.domains.find(id);
            if (found != fields.domains.end()) {
                field = &fields.fields.at(found->second);
            }
            break;
        }
        if (field == nullptr) {
            continue;
        }
        // A resolve failure is stored rather than thrown, so only queries for this instance see
        // it, when field_for rethrows it.
        try {
            fields.resolve(field->token, source, states);
        } catch (...) {
            entry.stale = std::current_exception();
            continue;
        }
        // A field of another kind leaves the entry's field null, so the query reports no field
        // rather than an error.
        if (field->observation_source_kind != kind) {
            continue;
        }
        entry.field = field;
        const TurbidSceneOwner* owner = relation_owner(relations, part.owner_id);
        if (owner == nullptr) {
            entry.owner_error = "Turbid spectral collision has no authoritative transport part";
            continue;
        }
        // The default error is cleared only by a match, so an unmatched owner fails on its first
        // spectral_source call.
        entry.owner_error = "Turbid spectral collision owner has no resident field owner";
        for (std::size_t j = 0; j < field->owners.size(); ++j) {
            const turbid::TurbidSampleOwner& o = field->owners[j];
            if (o.instance_id == owner->instance_id && o.component_id == owner->component_id &&
                o.medium_id == owner->medium_id) {
                // j indexes the field's owners in the domain's owner order, the order that
                // owner_bounds and owner_cell_offsets also follow.
                entry.owner = j;
                entry.owner_error = nullptr;
                break;
            }
        }
    }
}

const TurbidObservationFields::Instance* TurbidObservationFields::field_for(std::int32_t instance) const {
    const auto found = instances_.find(instance);
    if (found == instances_.end()) {
        return nullptr;
    }
    // A stale error is rethrown before the null check, so a stale instance raises an error rather
    // than looking absent.
    if (found->second.stale) {
        std::rethrow_exception(found->second.stale);
    }
    return found->second.field == nullptr ? nullptr : &found->second;
}

const float* TurbidObservationFields::spectral_source(const Instance& entry, const float position[3],
                                                      const float normal[3], bool back, std::uint64_t bands) {
    if (entry.owner_error != nullptr) {
        throw std::invalid_argument(entry.owner_error);
    }
    const OwnedTurbidField& field = *entry.field;
    // Asking for more bands than the field has wavelengths is rejected before any cell lookup.
    if (bands > field.source_wavelengths.size()) {
        throw std::invalid_argument("Turbid collision has no compatible resident spectral source");
    }
    const TurbidSpectralCell answer = spectral_turbid_field_cell(field, entry.owner, position, normal);
    const std::vector<float>& spectrum = back ? field.spectral_source_back : field.spectral_source_front;
    const std::uint64_t stride = field.source_wavelengths.size();
    // The spectrum is laid out as cell, then bin, then band. For cell 3, bin 10 and 5 wavelengths,
    // it starts at (3 * turbid_field_bins + 10) * 5.
    const std::uint64_t first = (static_cast<std::uint64_t>(answer.cell) * turbid_field_bins + answer.bin) * stride;
    for (std::uint64_t k = 0; k < bands; ++k) {
        // Each requested band must be in range and finite. An unfilled or non-finite spectrum
        // throws instead of returning its values.
        if (first + k >= spectrum.size() || !std::isfinite(spectrum[first + k])) {
            throw std::runtime_error("Turbid resident spectral source is unavailable");
        }
    }
    return spectrum.data() + first;
}

}  // namespace vora::backend
