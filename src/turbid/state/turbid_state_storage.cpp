/*
 * Keeps one committed turbid state per domain, with a map from domain id to state id, and hands
 * out tokens that record each revision a state was built against. build checks host values and
 * returns the existing token when nothing changed. The device builders make states that carry only
 * spectral bands. Every path ends in replace, which assigns the revision, records the domain's
 * sample ids and weights, validates and then swaps the entry. resolve revalidates against the
 * current domain on each lookup, and retain_compatible drops states whose domain has moved on.
 */
#include "turbid/state/turbid_state_storage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "turbid/domain/turbid_contract.h"

namespace vora::backend {
namespace {

using turbid::TurbidStateToken;
using turbid::TurbidWorkflowStage;

constexpr std::uint8_t radiation_stage = static_cast<std::uint8_t>(TurbidWorkflowStage::radiation);

bool finite_float(float value) {
    // fabs of NaN compares false, so NaN and infinities both fail this one test.
    return std::fabs(value) <= largest_finite_float;
}

bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Compares everything the caller can supply to build. Sample ids and weights are left out because
// replace always takes them from the domain and validate checks them.
bool same_content(const OwnedTurbidState& e, const TurbidStateSoA& a) {
    if (e.token.stage != a.stage || e.token.workflow_revision != a.workflow_revision || !same_values(e.p_sun, a.p_sun) ||
        e.sunlit.converged != a.sunlit.converged || e.shaded.converged != a.shaded.converged ||
        !same_values(e.spectrum.wavelengths, a.spectrum.wavelengths) ||
        !same_values(e.spectrum.band_widths, a.spectrum.band_widths) ||
        !same_values(e.spectrum.absorbed_sw_direct, a.spectrum.absorbed_sw_direct) ||
        !same_values(e.spectrum.absorbed_sw_diffuse, a.spectrum.absorbed_sw_diffuse)) {
        return false;
    }
    for (std::size_t f = 0; f < turbid_state_field_count; ++f) {
        if (!same_values(e.sunlit.columns[f], a.sunlit.columns[f]) ||
            !same_values(e.shaded.columns[f], a.shaded.columns[f])) {
            return false;
        }
    }
    return true;
}

void check_branch_lengths(const TurbidStateBranch& branch, std::uint64_t n, std::string_view name) {
    for (const std::vector<float>& column : branch.columns) {
        // Every column and the convergence flags of a branch must hold exactly n entries.
        check_turbid_buffer_length(column.data(), column.size(), n, name);
    }
    check_turbid_buffer_length(branch.converged.data(), branch.converged.size(), n, name);
}

void check_branch_sample(const TurbidStateBranch& branch, std::uint64_t s) {
    for (std::size_t f = 0; f < turbid_state_field_count; ++f) {
        if (!finite_float(branch.columns[f][s])) {
            throw_invalid(turbid_state_field_display_name(static_cast<TurbidStateField>(f)),
                          " contains a non-finite value");
        }
    }
    // Convergence flags are read as booleans elsewhere, so only 0 and 1 are accepted.
    if (branch.converged[s] > 1) {
        throw std::invalid_argument("Turbid convergence flag must be zero or one");
    }
}

// The checks of a host state's values on their own.
void validate_host_values(const OwnedTurbidState& state) {
    state.token.validate();
    const std::uint64_t n = state.sample_ids.size();
    if (n == 0) {
        throw std::invalid_argument("Turbid state must contain samples");
    }
    check_native_index(n, "Turbid state sample");
    check_turbid_buffer_length(state.p_sun.data(), state.p_sun.size(), n, "p_sun");
    check_branch_lengths(state.sunlit, n, "sunlit state");
    check_branch_lengths(state.shaded, n, "shaded state");
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(n);
    for (std::uint64_t s = 0; s < n; ++s) {
        const std::uint64_t id = state.sample_ids[s];
        // The reserved identifier counts as missing, and a failed insert marks a duplicate.
        if (id == turbid_reserved_identifier || !seen.insert(id).second) {
            throw std::invalid_argument("duplicate or missing stable state sample id");
        }
        // Tested before the range check because NaN fails both comparisons below and would
        // otherwise pass.
        if (!finite_float(state.p_sun[s])) {
            throw_invalid("p_sun", " contains a non-finite value");
        }
        if (state.p_sun[s] < 0.0f || state.p_sun[s] > 1.0f) {
            throw std::invalid_argument("p_sun must be within [0, 1]");
        }
        check_branch_sample(state.sunlit, s);
        check_branch_sample(state.shaded, s);
    }
}

// Each revision the token was built with must equal the domain's current one.
void check_token_revisions(const TurbidStateToken& token, const TurbidResidentDomainView& domain) {
    check_turbid_match(token.domain_revision, domain.revisions.domain, "domain revision");
    check_turbid_match(token.geometry_revision, domain.revisions.geometry, "geometry revision");
    check_turbid_match(token.transport_revision, domain.revisions.transport, "transport revision");
    check_turbid_match(token.property_revision, domain.revisions.property, "property revision");
    check_turbid_match(token.illumination_revision, domain.revisions.illumination, "illumination revision");
    check_turbid_match(token.microclimate_revision, domain.revisions.microclimate, "microclimate revision");
    check_turbid_match(token.sampling_revision, domain.sampling_revision, "sampling revision");
}

void validate_host_state(const OwnedTurbidState& state, const TurbidResidentDomainView& domain,
                         const TurbidDomainSource& domains) {
    domains.validate_domain(domain.domain_id);
    // The domain's sampling must have been made at its current domain and geometry revisions.
    check_turbid_match(domain.sampling_domain_revision, domain.revisions.domain, "domain revision");
    check_turbid_match(domain.sampling_geometry_revision, domain.revisions.geometry, "geometry revision");
    // Owners and components are parallel by index, and each pair must name the same instance,
    // component and medium.
    if (domain.owners.size() != domain.components.size()) {
        throw std::invalid_argument("Turbid sample owners must match domain components");
    }
    for (std::size_t i = 0; i < domain.owners.size(); ++i) {
        const turbid::TurbidSampleOwner& owner = domain.owners[i];
        const TurbidComponent& component = domain.components[i];
        if (owner.instance_id != component.instance_id || owner.component_id != component.component_id ||
            owner.medium_id != component.medium_id) {
            throw std::invalid_argument("Turbid sample owner is incompatible with domain descriptor");
        }
        for (std::uint64_t s = domain.owner_offsets[i]; s < domain.owner_offsets[i + 1]; ++s) {
            // Each sample of owner i must carry the component's property ids in the same order.
            if (!std::equal(std::begin(component.property_ids), std::end(component.property_ids),
                            std::begin(domain.samples[s].property_ids))) {
                throw std::invalid_argument("Turbid sample property ids do not match domain component");
            }
        }
    }
    validate_host_values(state);
    check_token_revisions(state.token, domain);
    // The state's samples must match the pool in order, not only as a set.
    if (state.sample_ids.size() != domain.samples.size()) {
        throw std::invalid_argument("Turbid state sample count is incompatible with sample pool");
    }
    for (std::size_t s = 0; s < domain.samples.size(); ++s) {
        if (state.sample_ids[s] != domain.samples[s].sample_id) {
            throw std::invalid_argument("Turbid state stable sample ids do not match sample pool");
        }
    }
}

// Device states hold no per-sample values here, so only identity, stage and sample provenance are
// checked.
void validate_device_state(const OwnedTurbidState& state, const TurbidResidentDomainView& domain) {
    state.token.validate();
    if (domain.domain_id != state.domain_id || domain.domain_id != state.token.domain_id ||
        state.sample_ids.size() != domain.samples.size() || state.sample_weights.size() != state.sample_ids.size()) {
        throw std::invalid_argument("device TurbidState/domain identity mismatch");
    }
    // A radiation state must have valid bands but no host absorbed arrays; generic is rejected and
    // other stages pass.
    switch (static_cast<TurbidWorkflowStage>(state.token.stage)) {
    case TurbidWorkflowStage::radiation:
        state.spectrum.validate_bands();
        if (!state.spectrum.absorbed_sw_direct.empty() || !state.spectrum.absorbed_sw_diffuse.empty()) {
            throw std::invalid_argument("device TurbidState cannot retain host spectral samples");
        }
        break;
    case TurbidWorkflowStage::generic:
        throw std::invalid_argument("unsupported device TurbidState workflow stage");
    default:
        break;
    }
    for (std::size_t s = 0; s < state.sample_ids.size(); ++s) {
        // Weights are compared exactly, so any change to a sample's weight invalidates the device
        // state.
        if (state.sample_ids[s] != domain.samples[s].sample_id || state.sample_weights[s] != domain.samples[s].weight) {
            throw std::invalid_argument("device TurbidState sample provenance mismatch");
        }
    }
}

}  // namespace

// Device states and host states are validated by different rules.
void OwnedTurbidState::validate(const TurbidResidentDomainView& domain, const TurbidDomainSource& domains) const {
    if (device_resident != 0) {
        validate_device_state(*this, domain);
    } else {
        spectrum.validate(sample_ids.size());
        validate_host_state(*this, domain, domains);
    }
}

TurbidStateToken TurbidStateStorage::replace(const TurbidResidentDomainView& domain, const TurbidDomainSource& source,
                                             OwnedTurbidState state, std::uint8_t stage,
                                             std::uint64_t workflow_revision) {
    // A domain that already has a state keeps its state id and gets the next revision. A new
    // domain gets a fresh id at revision 1.
    const auto existing = domains.find(domain.domain_id);
    TurbidStateToken& token = state.token;
    if (existing != domains.end()) {
        const TurbidStateToken& previous = states.at(existing->second).token;
        // At the largest revision no next one exists, so the replace fails instead of wrapping
        // back to a revision an old token might still hold.
        if (previous.state_revision == std::numeric_limits<std::uint64_t>::max()) {
            throw std::overflow_error("Turbid state revision overflow");
        }
        token.state_id = existing->second;
        token.state_revision = previous.state_revision + 1;
    } else {
        token.state_id = allocate_turbid_identifier(turbid_state_identifier_counter);
        token.state_revision = 1;
    }
    token.domain_id = domain.domain_id;
    token.stage = stage;
    token.workflow_revision = workflow_revision;
    token.domain_revision = domain.revisions.domain;
    token.transport_revision = domain.revisions.transport;
    token.geometry_revision = domain.revisions.geometry;
    token.property_revision = domain.revisions.property;
    token.illumination_revision = domain.revisions.illumination;
    token.microclimate_revision = domain.revisions.microclimate;
    token.sampling_revision = domain.sampling_revision;
    state.domain_id = domain.domain_id;
    // Sample ids and weights always come from the domain, whatever the caller put there.
    state.sample_ids.clear();
    state.sample_weights.clear();
    state.sample_ids.reserve(domain.samples.size());
    state.sample_weights.reserve(domain.samples.size());
    for (const turbid::TurbidLeafAreaSample& sample : domain.samples) {
        state.sample_ids.push_back(sample.sample_id);
        state.sample_weights.push_back(sample.weight);
    }
    // Validated before the maps change, so a throw leaves the previous state and its token in
    // place.
    state.validate(domain, source);
    const TurbidStateToken result = token;
    if (existing != domains.end()) {
        states.erase(existing->second);
    }
    // The domain now points at the new state, and the old entry, if any, has already been dropped.
    domains[domain.domain_id] = result.state_id;
    states.insert_or_assign(result.state_id, std::move(state));
    return result;
}

TurbidStateToken TurbidStateStorage::build(std::uint64_t domain_id, const TurbidDomainSource& source,
                                           TurbidStateSoA values) {
    // Shape and range checks run before the storage is searched.
    const TurbidResidentDomainView domain = source.resident(domain_id);
    const std::uint64_t n = domain.samples.size();
    if (values.p_sun.size() != n) {
        throw std::invalid_argument("Turbid p_sun count mismatch");
    }
    values.sunlit.validate(n);
    values.shaded.validate(n);
    values.spectrum.validate(n);
    if (values.stage > turbid::turbid_last_workflow_stage) {
        throw std::invalid_argument("reserved Turbid workflow stage");
    }
    check_non_zero(values.workflow_revision, "workflow revision");
    // A radiation-stage state must carry spectral bands.
    if (values.stage == radiation_stage && values.spectrum.wavelengths.empty()) {
        throw std::invalid_argument("radiation-stage TurbidState requires spectral state");
    }
    for (const float p : values.p_sun) {
        // Written as a negated range test so that NaN is rejected too.
        if (!(p >= 0.0f && p <= 1.0f)) {
            throw std::invalid_argument("p_sun must be within [0, 1]");
        }
    }
    const auto existing = domains.find(domain_id);
    if (existing != domains.end()) {
        const OwnedTurbidState& e = states.at(existing->second);
        bool valid = true;
        // An existing state that no longer validates is replaced even when its content is equal.
        // Only bad_alloc escapes.
        try {
            e.validate(domain, source);
        } catch (const std::bad_alloc&) {
            throw;  // running out of memory is no verdict on the state
        } catch (const std::exception&) {
            valid = false;
        }
        // Unchanged content keeps the old token, so tokens held elsewhere stay current and no
        // revision is spent.
        if (valid && same_content(e, values)) {
            return e.token;
        }
    }
    OwnedTurbidState state;
    state.p_sun = std::move(values.p_sun);
    state.sunlit = std::move(values.sunlit);
    state.shaded = std::move(values.shaded);
    state.spectrum = std::move(values.spectrum);
    return replace(domain, source, std::move(state), values.stage, values.workflow_revision);
}

// Any token that is not the stored one in full, including an older revision of the same id, is
// stale.
const OwnedTurbidState& TurbidStateStorage::resolve(const TurbidStateToken& token,
                                                    const TurbidDomainSource& source) const {
    token.validate();
    const auto found = states.find(token.state_id);
    if (found == states.end() || !(found->second.token == token)) {
        throw_stale_turbid_state_token();
    }
    // The state is revalidated on every lookup, so a change to its domain after the build makes
    // resolve throw.
    found->second.validate(source.resident(found->second.domain_id), source);
    return found->second;
}

// A device radiation state keeps only its band axis. The bands are checked before replace.
TurbidStateToken TurbidStateStorage::build_device_radiation(std::uint64_t domain_id, const TurbidDomainSource& source,
                                                            std::uint64_t workflow_revision,
                                                            std::vector<float> wavelengths,
                                                            std::vector<float> band_widths) {
    check_non_zero(workflow_revision, "workflow revision");
    OwnedTurbidState state;
    state.device_resident = 1;
    state.spectrum.wavelengths = std::move(wavelengths);
    state.spectrum.band_widths = std::move(band_widths);
    state.spectrum.validate_bands();
    if (state.spectrum.wavelengths.empty()) {
        throw std::invalid_argument("device radiation-stage TurbidState requires spectral bands");
    }
    return replace(source.resident(domain_id), source, std::move(state), radiation_stage, workflow_revision);
}

TurbidStateToken TurbidStateStorage::build_device_energy_balance(std::uint64_t domain_id,
                                                                 const TurbidDomainSource& source,
                                                                 std::uint64_t workflow_revision,
                                                                 const TurbidStateToken& source_token) {
    check_non_zero(workflow_revision, "workflow revision");
    // Energy balance may follow a radiation-stage or a static-physiology-stage state.
    if (source_token.stage != radiation_stage &&
        source_token.stage != static_cast<std::uint8_t>(TurbidWorkflowStage::static_physiology)) {
        throw std::invalid_argument("EnergyBalance requires a static-physiology- or radiation-stage token");
    }
    return build_device_from(domain_id, source, workflow_revision, source_token,
                             static_cast<std::uint8_t>(TurbidWorkflowStage::energy_balance));
}

TurbidStateToken TurbidStateStorage::build_device_static_physiology(std::uint64_t domain_id,
                                                                    const TurbidDomainSource& source,
                                                                    std::uint64_t workflow_revision,
                                                                    const TurbidStateToken& radiation_token) {
    check_non_zero(workflow_revision, "workflow revision");
    if (radiation_token.stage != radiation_stage) {
        throw std::invalid_argument("StaticPhysiology requires a compatible radiation-state token");
    }
    return build_device_from(domain_id, source, workflow_revision, radiation_token,
                             static_cast<std::uint8_t>(TurbidWorkflowStage::static_physiology));
}

// A device state of `stage` carrying the spectrum of the current state source_token names.
TurbidStateToken TurbidStateStorage::build_device_from(std::uint64_t domain_id, const TurbidDomainSource& source,
                                                       std::uint64_t workflow_revision,
                                                       const TurbidStateToken& source_token, std::uint8_t stage) {
    // Same staleness rule as resolve.
    const auto found = states.find(source_token.state_id);
    if (found == states.end() || !(found->second.token == source_token)) {
        throw_stale_turbid_state_token();
    }
    const TurbidResidentDomainView domain = source.resident(domain_id);
    // The source state must still validate against the target domain before its spectrum is taken.
    found->second.validate(domain, source);
    OwnedTurbidState state;
    state.device_resident = 1;
    // The new device state inherits the source's spectrum.
    state.spectrum = found->second.spectrum;
    return replace(domain, source, std::move(state), stage, workflow_revision);
}

// Keeps a state only while its domain is resident and its revisions and sample ids in order still
// match. Sample weights are not compared here.
void TurbidStateStorage::retain_compatible(const TurbidDomainSource& source) {
    for (auto it = states.begin(); it != states.end();) {
        const OwnedTurbidState& state = it->second;
        bool keep = source.is_resident(state.domain_id);
        if (keep) {
            const TurbidResidentDomainView domain = source.resident(state.domain_id);
            const TurbidStateToken& t = state.token;
            keep = domain.domain_id == state.domain_id && domain.domain_id == t.domain_id &&
                   t.domain_revision == domain.revisions.domain && t.geometry_revision == domain.revisions.geometry &&
                   t.transport_revision == domain.revisions.transport &&
                   t.property_revision == domain.revisions.property &&
                   t.illumination_revision == domain.revisions.illumination &&
                   t.microclimate_revision == domain.revisions.microclimate &&
                   t.sampling_revision == domain.sampling_revision && state.sample_ids.size() == domain.samples.size();
            for (std::size_t s = 0; keep && s < domain.samples.size(); ++s) {
                keep = state.sample_ids[s] == domain.samples[s].sample_id;
            }
        }
        if (keep) {
            ++it;
        } else {
            // The domain entry is erased through the state reference before erase(it) invalidates
            // it.
            domains.erase(state.domain_id);
            it = states.erase(it);
        }
    }
}

// Sorted ascending so callers see a fixed order whatever the container's iteration order.
std::vector<std::uint64_t> sorted_turbid_ids(const TurbidStateStorage& storage) {
    std::vector<std::uint64_t> ids;
    ids.reserve(storage.states.size());
    for (const auto& [id, state] : storage.states) {
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace vora::backend
