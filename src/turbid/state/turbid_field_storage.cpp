/*
 * Keeps at most one orientation field per domain: `fields` maps field id to field, and `domains`
 * maps domain id to the id of its current field. build resolves a state token, then either returns
 * the current token unchanged or assembles a replacement. A replacement keeps the old field id,
 * bumps its revision and is swapped in only after every check has passed. resolve re-validates a
 * field token against both the stored field and the state storage. retain_compatible prunes fields
 * whose state or domain moved on. The observation queries rebuild a TurbidObservationFields index
 * on each call and read spectral sources through it.
 */
#include "turbid/state/turbid_field_storage.h"

#include <limits>
#include <optional>
#include <stdexcept>

#include "turbid/domain/turbid_contract.h"
#include "turbid/state/turbid_observation_fields.h"

namespace vora::backend {
namespace {

using turbid::TurbidStateToken;

// Compares the state id and the eight revision counters. It does not compare the token's domain
// id, so callers that need the domain checked do so separately, as resolve and retain_compatible
// do.
bool same_state_version(const TurbidStateToken& a, const TurbidStateToken& b) {
    return a.state_id == b.state_id && a.domain_revision == b.domain_revision &&
           a.transport_revision == b.transport_revision && a.state_revision == b.state_revision &&
           a.geometry_revision == b.geometry_revision && a.property_revision == b.property_revision &&
           a.illumination_revision == b.illumination_revision && a.microclimate_revision == b.microclimate_revision &&
           a.sampling_revision == b.sampling_revision;
}

// The union of the authoritative parts of every owner.
std::vector<float> owner_bounds(const TurbidResidentDomainView& domain, const TurbidRelationsView& relations) {
    // The result is laid out as six floats per owner (min xyz, then max xyz), in the order of
    // domain.owners, which is the per-owner layout assemble_turbid_field_topology expects in
    // owner_bounds.
    std::vector<float> bounds;
    bounds.reserve(6 * domain.owners.size());
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (const turbid::TurbidSampleOwner& owner : domain.owners) {
        const TurbidSceneOwner* relation = nullptr;
        for (const TurbidSceneOwner& r : relations.owners) {
            // The first relation owner matching all four keys is used. The search is linear per
            // domain owner, so the cost is owners times relation owners.
            if (r.instance_id == owner.instance_id && r.component_id == owner.component_id &&
                r.medium_id == owner.medium_id && r.domain_key == domain.domain_key) {
                relation = &r;
                break;
            }
        }
        if (relation == nullptr) {
            throw std::invalid_argument("Turbid field owner has no authoritative scene relation");
        }
        // Starting at +inf and -inf lets the first part's bounds replace them outright. The any
        // flag catches the case where no part matched, in which these infinities would otherwise
        // leak into the bounds.
        float lo[3] = {inf, inf, inf};
        float hi[3] = {-inf, -inf, -inf};
        bool any = false;
        // Every part whose owner_id matches is merged, so an owner made of several parts gets the
        // axis-aligned box enclosing all of them.
        for (const TurbidScenePart& part : relations.parts) {
            if (part.owner_id != relation->owner_id) {
                continue;
            }
            any = true;
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], part.bounds_min[a]);
                hi[a] = std::max(hi[a], part.bounds_max[a]);
            }
        }
        if (!any) {
            throw std::invalid_argument("Turbid field owner has no authoritative geometry part");
        }
        bounds.insert(bounds.end(), {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]});
    }
    return bounds;
}

// bin_probe_normal in the topology code decodes bins with fixed shifts and factors that assume
// this theta-by-phi layout, so any other layout is rejected before cells are built.
void check_orientation_layout(const TurbidResidentDomainView& domain) {
    if (domain.orientation_theta_bins != turbid_field_theta_bins ||
        domain.orientation_phi_bins != turbid_field_phi_bins) {
        throw std::invalid_argument("Task 7 TurbidField requires the default 4 x 8 orientation layout");
    }
}

}  // namespace

void throw_stale_turbid_field_token() {
    throw std::invalid_argument(
        "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

TurbidFieldToken TurbidFieldStorage::build(const TurbidDomainSource& source, const TurbidStateStorage& states,
                                           const TurbidStateToken& state_token, TurbidFieldChannels channels,
                                           std::uint64_t memory_budget, bool device_pending, bool renew) {
    // A zero budget could not hold even the mandatory root cells, so it is rejected before the
    // state is resolved.
    if (memory_budget == 0) {
        throw std::invalid_argument("Turbid field memory budget must be positive");
    }
    const OwnedTurbidState& state = states.resolve(state_token, source);
    const TurbidResidentDomainView domain = source.resident(state.domain_id);
    const auto existing = domains.find(state.domain_id);
    // Reuse happens only when the stored state token matches on every revision and channels and
    // budget are unchanged. renew skips the reuse and forces a rebuild with a new revision even
    // for identical inputs.
    if (existing != domains.end() && !renew) {
        const OwnedTurbidField& field = fields.at(existing->second);
        if (same_state_version(field.token.state_token, state_token) && field.channels == channels &&
            field.memory_budget == memory_budget) {
            return field.token;
        }
    }
    // The new field stays local until the very end. Any throw from owner_bounds, the revision
    // check, the layout check or assembly therefore leaves `fields` and `domains` exactly as they
    // were.
    OwnedTurbidField field;
    field.topology_source = "native.host";
    field.token.domain_id = state.domain_id;
    field.token.state_token = state_token;
    field.channels = channels;
    field.memory_budget = memory_budget;
    field.owners.assign(domain.owners.begin(), domain.owners.end());
    field.owner_bounds = owner_bounds(domain, source.relations());
    // A rebuild of a domain that already has a field keeps its field id and increments the
    // revision. A token issued for the old build then fails resolve's revision comparison.
    if (existing != domains.end()) {
        const std::uint64_t revision = fields.at(existing->second).token.field_revision;
        // The overflow check runs before the revision is incremented, so the maximum value is
        // never wrapped to zero. Zero is a revision resolve rejects outright.
        if (revision == std::numeric_limits<std::uint64_t>::max()) {
            throw std::overflow_error("Turbid field revision overflow");
        }
        field.token.field_id = existing->second;
        field.token.field_revision = revision + 1;
    } else {
        field.token.field_id = allocate_turbid_identifier(turbid_field_identifier_counter);
        field.token.field_revision = 1;
    }
    check_orientation_layout(domain);
    // With device_pending set, no cells are assembled here, so the field has empty cells and
    // owner_cell_offsets until device work fills them.
    if (device_pending) {
        field.device_topology_pending = 1;
        field.topology_source = "vulkan.slang.pending";
    } else {
        // Values are read on the host only when the state is not device resident. Otherwise the
        // topology is split by sample position alone and every bin stays zero.
        const bool host_values = state.device_resident == 0;
        std::optional<TurbidFieldStateValues> values;
        if (host_values) {
            values.emplace(TurbidFieldStateValues{state.p_sun, state.sunlit, state.shaded, channels});
        }
        // The optional keeps the values struct, and the state spans and references it holds, alive
        // through the call. Its address is passed only when host values exist.
        assemble_turbid_field_topology<turbid::TurbidLeafAreaSample>(
            field, domain.samples, domain.owner_offsets, domain.max_samples_per_leaf_cell, memory_budget,
            values ? &*values : nullptr);
        if (!host_values) {
            field.topology_source = "native.host-topology.device-values";
        }
    }
    // The token is copied before the field is moved into the map, because `field` is no longer
    // usable after the move.
    const TurbidFieldToken token = field.token;
    // For a rebuild, existing->second equals token.field_id, so the erase followed by
    // insert_or_assign replaces the old field under the same id.
    if (existing != domains.end()) {
        fields.erase(existing->second);
    }
    domains[token.domain_id] = token.field_id;
    fields.insert_or_assign(token.field_id, std::move(field));
    return token;
}

OwnedTurbidField& TurbidFieldStorage::resolve(const TurbidFieldToken& token, const TurbidDomainSource& source,
                                              const TurbidStateStorage& states) {
    // Zero in any of the three ids is rejected before any lookup. build always issues field
    // revisions starting at 1.
    if (token.field_id == 0 || token.domain_id == 0 || token.field_revision == 0) {
        throw_stale_turbid_field_token();
    }
    const auto found = fields.find(token.field_id);
    if (found == fields.end()) {
        throw_stale_turbid_field_token();
    }
    const TurbidFieldToken& stored = found->second.token;
    // Every part of the token must equal the stored one, including the full state version. A token
    // from before a rebuild therefore fails even though its field id still exists.
    if (stored.field_id != token.field_id || stored.domain_id != token.domain_id ||
        stored.field_revision != token.field_revision || !same_state_version(stored.state_token, token.state_token)) {
        throw_stale_turbid_field_token();
    }
    // The state storage is consulted again, so a state that has since been replaced or moved to
    // another domain also makes the field token stale.
    if (states.resolve(token.state_token, source).domain_id != token.domain_id) {
        throw_stale_turbid_field_token();
    }
    return found->second;
}

const OwnedTurbidField& TurbidFieldStorage::resolve(const TurbidFieldToken& token, const TurbidDomainSource& source,
                                                    const TurbidStateStorage& states) const {
    // The non-const overload only reads through the storage, so casting away const here to share
    // its checks does not mutate anything.
    return const_cast<TurbidFieldStorage&>(*this).resolve(token, source, states);
}

void TurbidFieldStorage::retain_compatible(const TurbidDomainSource& source, const TurbidStateStorage& states) {
    for (auto it = fields.begin(); it != fields.end();) {
        const OwnedTurbidField& field = it->second;
        const TurbidStateToken& t = field.token.state_token;
        // A field survives only if its domain is resident, its state still exists in a resident
        // domain, and the state's current token equals the one the field was built from.
        bool keep = source.is_resident(field.token.domain_id);
        const auto state = states.states.find(t.state_id);
        keep = keep && state != states.states.end() && source.is_resident(state->second.domain_id) &&
               state->second.token == t;
        if (keep) {
            const TurbidResidentDomainView domain = source.resident(state->second.domain_id);
            // Each revision in the field's state token must also match the live domain's
            // revisions. In addition, the state must hold exactly one sample id per resident
            // sample.
            keep = state->second.domain_id == domain.domain_id && t.domain_id == domain.domain_id &&
                   t.domain_revision == domain.revisions.domain && t.geometry_revision == domain.revisions.geometry &&
                   t.transport_revision == domain.revisions.transport &&
                   t.property_revision == domain.revisions.property &&
                   t.illumination_revision == domain.revisions.illumination &&
                   t.microclimate_revision == domain.revisions.microclimate &&
                   t.sampling_revision == domain.sampling_revision &&
                   state->second.sample_ids.size() == domain.samples.size();
            // Sample ids are compared position by position. The same ids in a different order also
            // drop the field, because bins are filled by sample index.
            for (std::size_t s = 0; keep && s < domain.samples.size(); ++s) {
                keep = state->second.sample_ids[s] == domain.samples[s].sample_id;
            }
        }
        if (keep) {
            ++it;
        } else {
            // The domains entry is erased first, because `field` refers to the map element that
            // the following erase destroys.
            domains.erase(field.token.domain_id);
            it = fields.erase(it);
        }
    }
}

const OwnedTurbidField* TurbidFieldStorage::observation_field_for_backend_instance(
    const TurbidDomainSource& source, const TurbidStateStorage& states, std::int32_t instance,
    TurbidObservationSourceKind kind) const {
    // The instance index is rebuilt from all scene parts on every call. field_for may rethrow a
    // stale-token error that was recorded for the instance.
    const TurbidObservationFields observed(*this, source, states, kind);
    const TurbidObservationFields::Instance* entry = observed.field_for(instance);
    return entry == nullptr ? nullptr : entry->field;
}

float TurbidFieldStorage::lookup_spectral_backend_instance(const TurbidDomainSource& source,
                                                           const TurbidStateStorage& states, std::int32_t instance,
                                                           const float position[3], const float normal[3],
                                                           TurbidObservationSourceKind kind, std::uint64_t band,
                                                           bool back) const {
    const TurbidObservationFields observed(*this, source, states, kind);
    const TurbidObservationFields::Instance* entry = observed.field_for(instance);
    // `band` is zero-based, so it must be below the wavelength count. For example, band 4 needs at
    // least five wavelengths.
    if (entry == nullptr || band >= entry->field->source_wavelengths.size()) {
        throw std::invalid_argument("Turbid collision has no compatible resident spectral source");
    }
    // Asking for band + 1 bands makes spectral_source check every band from 0 through `band` for
    // range and finiteness before `band` itself is read.
    return TurbidObservationFields::spectral_source(*entry, position, normal, back, band + 1)[band];
}

}  // namespace vora::backend
