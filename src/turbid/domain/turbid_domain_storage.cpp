/*
 * Keeps resident turbid domains in two maps, key to Resident and domain identifier to key, and
 * sends each build request down one of four paths: a first build, a rebuild on a new seed or
 * content fingerprint, an extension to a larger sample budget, or a metadata update that keeps the
 * samples. Every path ends by reading the stored Resident back through summarize_turbid_domain, so
 * the summary shows what was committed. An extension takes a fresh sampler result and replaces the
 * old one only if it keeps each owner's earlier samples as an unchanged prefix. resident() and
 * retain_domains() read and erase both maps together.
 */
#include "turbid/domain/turbid_domain_storage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace vora {
namespace {

// Passes the resident value as both arguments, so the result depends only on the stored revision
// and never on a caller-supplied one.
std::uint64_t increment_revision(std::uint64_t value) { return backend::bump_turbid_revision(value, value); }

// Compares by position: a different component count, or different property_ids at the same index,
// counts as a change, so the same sets in another order also differ.
bool property_ids_differ(const std::vector<TurbidComponent>& a, const std::vector<TurbidComponent>& b) {
    if (a.size() != b.size()) {
        return true;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].property_ids != b[i].property_ids) {
            return true;
        }
    }
    return false;
}

// Raises each of the four caller-side revisions to at least the resident value; a caller transport
// revision of 3 against a resident 5 ends as 5, while 7 stays 7. Domain and geometry revisions are
// left alone.
void max_merge_caller_revisions(TurbidDomainDescriptor& into, const TurbidDomainDescriptor& resident) {
    into.transport_revision = std::max(into.transport_revision, resident.transport_revision);
    into.property_revision = std::max(into.property_revision, resident.property_revision);
    into.illumination_revision = std::max(into.illumination_revision, resident.illumination_revision);
    into.microclimate_revision = std::max(into.microclimate_revision, resident.microclimate_revision);
}

}  // namespace

// The one error every lookup of an identifier not held by this storage raises; the header declares
// it noreturn.
void throw_stale_turbid_domain_handle() {
    throw std::invalid_argument("Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
}

// Resolves identifier to key through domain_keys, then key to Resident; if the key were missing
// from residents, at() would throw instead.
TurbidDomainStorage::Resident& TurbidDomainStorage::resident(std::uint64_t domain_id) {
    const auto key = domain_keys.find(domain_id);
    if (key == domain_keys.end()) {
        throw_stale_turbid_domain_handle();
    }
    return residents.at(key->second);
}

const TurbidDomainStorage::Resident& TurbidDomainStorage::resident(std::uint64_t domain_id) const {
    // Casts away const only to share the lookup, which reads the maps without changing them.
    return const_cast<TurbidDomainStorage*>(this)->resident(domain_id);
}

// Walks domain_keys and, for each identifier not listed, erases its Resident and then its entry;
// erase returns the next iterator, so the loop advances by hand only in the keep branch. Listed
// identifiers that are not resident are ignored.
void TurbidDomainStorage::retain_domains(const std::vector<std::uint64_t>& domain_ids) {
    const std::unordered_set<std::uint64_t> keep(domain_ids.begin(), domain_ids.end());
    for (auto it = domain_keys.begin(); it != domain_keys.end();) {
        if (keep.contains(it->first)) {
            ++it;
        } else {
            residents.erase(it->second);
            it = domain_keys.erase(it);
        }
    }
}

namespace backend {

// Takes domain and caller revisions from the stored descriptor, and the sampling revision,
// resident budget, owner and sample counts and executor from the current sampling result.
// Requested and resident budgets can differ after a smaller-budget request, which keeps the larger
// pool.
TurbidDomainSummary summarize_turbid_domain(const TurbidDomainStorage& storage, std::uint64_t domain_id) {
    const TurbidDomainStorage::Resident& r = storage.resident(domain_id);
    const TurbidDomainDescriptor& d = r.request.request.descriptor;
    TurbidDomainSummary s;
    s.domain_key = r.request.request.domain_key;
    s.domain_id = r.domain_id;
    s.domain_revision = d.domain_revision;
    s.geometry_revision = d.geometry_revision;
    s.transport_revision = d.transport_revision;
    s.property_revision = d.property_revision;
    s.illumination_revision = d.illumination_revision;
    s.microclimate_revision = d.microclimate_revision;
    s.sampling_revision = r.sampling.sampling_revision;
    s.requested_sample_budget = r.requested_sample_budget;
    s.resident_sample_budget = r.sampling.config.sample_budget;
    s.owner_count = r.sampling.owners.size();
    s.sample_count = r.sampling.samples.size();
    s.build_count = r.build_count;
    s.extension_count = r.extension_count;
    s.resident_revision = r.resident_revision;
    s.executor = r.sampling.identity.executor;
    s.native = r.sampling.identity.native;
    return s;
}

// Both results must have the same owner count. For each owner, the extended range must be at least
// as long as the previous one, and its first entries must match the previous samples in id, the
// bits of position and normal, and the three stable identifiers. Weight and property_ids are not
// compared, so a property refresh does not trip this check.
void check_turbid_extension_prefix(const TurbidSamplingDebugResult& previous, const TurbidSamplingDebugResult& extended) {
    if (previous.owners.size() != extended.owners.size()) {
        throw std::runtime_error("Turbid owner set changed during extension");
    }
    for (std::size_t i = 0; i < previous.owners.size(); ++i) {
        const std::uint64_t p0 = previous.owner_offsets[i], p1 = previous.owner_offsets[i + 1];
        const std::uint64_t e0 = extended.owner_offsets[i], e1 = extended.owner_offsets[i + 1];
        // Lengths come from the offsets: previous offsets 0,10 and extended 0,20 compare 10 kept
        // samples at the start of a 20-sample range.
        if (e1 - e0 < p1 - p0) {
            throw std::runtime_error("Turbid accepted prefix shrank");
        }
        for (std::uint64_t j = 0; j < p1 - p0; ++j) {
            const turbid::TurbidLeafAreaSample& a = previous.samples[p0 + j];
            const turbid::TurbidLeafAreaSample& b = extended.samples[e0 + j];
            if (a.sample_id != b.sample_id || std::memcmp(a.position, b.position, sizeof a.position) != 0 ||
                std::memcmp(a.normal, b.normal, sizeof a.normal) != 0 || a.instance_id != b.instance_id ||
                a.component_id != b.component_id || a.medium_id != b.medium_id) {
                throw std::runtime_error(
                    "Native Turbid extension changed an accepted sample prefix. No fallback was performed.");
            }
        }
    }
}

}  // namespace backend

// Owner i must line up with component i. The four property identifiers of each component are
// written into every sample of that owner's range, and a different owner count throws before any
// sample changes.
void refresh_turbid_sample_property_ids(const std::vector<TurbidComponent>& components,
                                        backend::TurbidSamplingDebugResult& sampling) {
    if (sampling.owners.size() != components.size()) {
        throw std::invalid_argument("Turbid property owner count changed");
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        for (std::uint64_t k = sampling.owner_offsets[i]; k < sampling.owner_offsets[i + 1]; ++k) {
            std::copy_n(components[i].property_ids.data(), 4, sampling.samples[k].property_ids);
        }
    }
}

// Resamples the whole request with the new config and a higher sampling revision, then commits the
// result only if it keeps the old samples as a prefix.
TurbidDomainSummary extend_turbid_domain(TurbidDomainStorage& storage, std::uint64_t domain_id,
                                         const TurbidSamplingConfig& config, const TurbidDomainSampler& sampler) {
    TurbidDomainStorage::Resident& r = storage.resident(domain_id);
    backend::validate_turbid_sampling_config(config);
    // Recorded before any early return, so a request at or below the resident budget still appears
    // as the summary's requested budget.
    r.requested_sample_budget = config.sample_budget;
    if (config.seed != r.request.request.config.seed) {
        throw std::invalid_argument("Changing the Turbid seed requires a domain rebuild");
    }
    // A budget that is not larger keeps the samples unchanged: with a resident budget of 64, a
    // request for 32 returns at once with resident budget 64 and requested 32.
    if (config.sample_budget <= r.sampling.config.sample_budget) {
        return backend::summarize_turbid_domain(storage, domain_id);
    }
    // All edits go into a copy, so a sampler throw or a failed prefix check leaves the Resident as
    // it was.
    OwnedTurbidDomainRequest copy(r.request);
    copy.request.config = config;
    // The candidate limit follows the new budget, as in a build with that budget;
    // the smaller budget's limit could not reach the larger one.
    copy.request.candidate_limit = 0;
    // The +1 below must not start from the reserved identifier, so that value is refused before
    // the increment.
    if (r.sampling.sampling_revision == turbid_reserved_identifier) {
        throw std::overflow_error("TurbidDomain revision overflow");
    }
    // Takes the larger of the resident revision plus one and the value already in the copied
    // request, so the new revision is always above the resident's.
    copy.request.sampling_revision = std::max(r.sampling.sampling_revision + 1, copy.request.sampling_revision);
    copy.bind_view();
    backend::TurbidSamplingDebugResult extended = sampler(copy.request);
    backend::check_turbid_extension_prefix(r.sampling, extended);
    // Computed before anything is moved in, so every Resident field changes only after the prefix
    // check has passed.
    const std::uint64_t resident_revision = increment_revision(r.resident_revision);
    r.request = std::move(copy);
    r.sampling = std::move(extended);
    ++r.extension_count;
    r.resident_revision = resident_revision;
    return backend::summarize_turbid_domain(storage, domain_id);
}

// Looks up the request's domain key. No resident means create; a changed seed or fingerprint means
// rebuild; a larger budget means extend; anything else is a metadata update that keeps the
// samples.
TurbidDomainSummary build_turbid_domain(TurbidDomainStorage& storage, const TurbidSamplingDebugRequest& request,
                                        const TurbidDomainSampler& sampler) {
    OwnedTurbidDomainRequest owned(request);
    const std::uint64_t fingerprint = backend::turbid_domain_fingerprint(owned);
    const std::uint64_t key = owned.request.domain_key;
    const TurbidSamplingConfig supplied = owned.request.config;
    const auto found = storage.residents.find(key);

    if (found == storage.residents.end()) {
        TurbidDomainStorage::Resident r;
        // New keys draw an identifier from the backend counter; rebuilds, extensions and updates
        // below keep the existing one.
        r.domain_id = backend::allocate_turbid_identifier(backend::turbid_domain_identifier_counter);
        r.request = std::move(owned);
        // The Resident is sampled before it is inserted, so a sampler throw leaves both maps
        // unchanged.
        r.sampling = sampler(r.request.request);
        r.fingerprint = fingerprint;
        r.build_count = 1;
        r.extension_count = 0;
        r.resident_revision = 1;
        r.requested_sample_budget = r.request.request.config.sample_budget;
        // Read before r is moved into the map.
        const std::uint64_t id = r.domain_id;
        storage.residents.emplace(key, std::move(r));
        storage.domain_keys.emplace(id, key);
        return backend::summarize_turbid_domain(storage, id);
    }

    TurbidDomainStorage::Resident& r = found->second;
    const TurbidDomainDescriptor& old = r.request.request.descriptor;
    TurbidDomainDescriptor& desc = owned.request.descriptor;

    if (supplied.seed != r.request.request.config.seed || fingerprint != r.fingerprint) {
        // Rebuild: new seed or new content.
        desc.domain_revision = backend::bump_turbid_revision(old.domain_revision, desc.domain_revision);
        // The geometry revision moves on only when the content fingerprint changed; a seed-only
        // rebuild keeps the larger of the old and supplied values.
        desc.geometry_revision = fingerprint != r.fingerprint
                                     ? backend::bump_turbid_revision(old.geometry_revision, desc.geometry_revision)
                                     : std::max(old.geometry_revision, desc.geometry_revision);
        owned.request.sampling_revision =
            backend::bump_turbid_revision(r.sampling.sampling_revision, owned.request.sampling_revision);
        owned.bind_view();
        // Sampled before any Resident field changes; if the sampler throws, the old samples and
        // counts stay.
        backend::TurbidSamplingDebugResult sampling = sampler(owned.request);
        const std::uint64_t resident_revision = increment_revision(r.resident_revision);
        r.request = std::move(owned);
        r.sampling = std::move(sampling);
        ++r.build_count;
        r.fingerprint = fingerprint;
        r.resident_revision = resident_revision;
        r.requested_sample_budget = r.request.request.config.sample_budget;
        return backend::summarize_turbid_domain(storage, r.domain_id);
    }

    if (supplied.sample_budget > r.sampling.config.sample_budget) {
        // Extension. The caller's property identifiers and the four caller-side
        // revisions are carried as a metadata update would carry them, so a
        // larger budget never drops them.
        const std::uint64_t id = r.domain_id;
        // Copied now because extend_turbid_domain works from the stored request, not this one;
        // without these copies the caller's property ids and caller-side revisions would be lost.
        const std::vector<TurbidComponent> components = owned.components;
        TurbidDomainDescriptor caller = desc;
        // Its summary is discarded. Its seed check cannot throw here, because the seed was found
        // equal above.
        extend_turbid_domain(storage, id, supplied, sampler);
        TurbidDomainStorage::Resident& extended = storage.resident(id);
        TurbidDomainDescriptor& now = extended.request.request.descriptor;
        // The caller values are raised to at least the extended resident's and then written back,
        // so none of the four revisions goes down.
        max_merge_caller_revisions(caller, now);
        now.transport_revision = caller.transport_revision;
        now.property_revision = caller.property_revision;
        now.illumination_revision = caller.illumination_revision;
        now.microclimate_revision = caller.microclimate_revision;
        // Copies changed property ids by position into the stored components, then rewrites every
        // sample from that stored list; the refresh throws if the owner count no longer matches.
        if (property_ids_differ(components, extended.request.components)) {
            for (std::size_t i = 0; i < components.size(); ++i) {
                extended.request.components[i].property_ids = components[i].property_ids;
            }
            refresh_turbid_sample_property_ids(extended.request.components, extended.sampling);
        }
        return backend::summarize_turbid_domain(storage, id);
    }

    // Metadata update: same seed, same content, budget not larger.
    desc.domain_revision = old.domain_revision;
    // The samples are not redrawn, so domain and geometry revisions stay at the resident values,
    // while the four caller-side revisions can only rise.
    desc.geometry_revision = old.geometry_revision;
    max_merge_caller_revisions(desc, old);
    const TurbidSamplingConfig& resident_config = r.sampling.config;
    // Keeps the supplied config except for budget and seed, which stay the ones the samples were
    // drawn with; a supplied budget of 32 against a resident 64 stores 64 and records 32 as
    // requested.
    TurbidSamplingConfig merged = supplied;
    merged.sample_budget = resident_config.sample_budget;
    merged.seed = resident_config.seed;
    // A change in orientation bins or in the per-cell cap moves the sampling revision on even
    // though no sample is redrawn; otherwise it stays the resident's.
    const bool bins_changed = supplied.orientation_theta_bins != resident_config.orientation_theta_bins ||
                              supplied.orientation_phi_bins != resident_config.orientation_phi_bins ||
                              supplied.max_samples_per_leaf_cell != resident_config.max_samples_per_leaf_cell;
    owned.request.config = merged;
    owned.request.sampling_revision =
        bins_changed ? backend::bump_turbid_revision(r.sampling.sampling_revision, owned.request.sampling_revision)
                     : r.sampling.sampling_revision;
    owned.bind_view();
    // Validated before any Resident field changes, so a rejected descriptor leaves the domain
    // untouched.
    backend::validate_turbid_domain_descriptor(owned.request.descriptor);
    // A property change rewrites sample property ids in place and counts as a resident revision
    // step; other metadata changes leave resident_revision as it is.
    if (property_ids_differ(owned.components, r.request.components)) {
        refresh_turbid_sample_property_ids(owned.components, r.sampling);
        r.resident_revision = increment_revision(r.resident_revision);
    }
    // The sampling result takes the merged config and revision, so summaries and later extensions
    // compare against them.
    r.sampling.sampling_revision = owned.request.sampling_revision;
    r.sampling.config = merged;
    r.request = std::move(owned);
    r.requested_sample_budget = supplied.sample_budget;
    return backend::summarize_turbid_domain(storage, r.domain_id);
}

}  // namespace vora
