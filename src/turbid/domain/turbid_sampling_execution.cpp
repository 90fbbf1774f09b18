/*
 * Runs a candidate generator over each prepared owner in chunks, keeping accepted candidates in
 * index order until the owner has exactly its sample budget, and turns them into leaf-area samples
 * tagged with the owner's identifiers. Each chunk is first screened against the owner's closed
 * boundary, in parallel when the work is large enough, and then walked in sequence so that each
 * visited candidate's index, status, finiteness, unit normal and containment are checked in order.
 * The finished pool is checked through TurbidSamplePoolView::validate before the execution
 * identity is attached.
 */
#include "turbid/domain/turbid_sampling_execution.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "turbid/domain/turbid_boundary_index.h"
#include "turbid/domain/turbid_boundary_math.h"

namespace vora::backend {
namespace {

[[noreturn]] void fail_runtime(const char* message) { throw std::runtime_error(message); }

// All six coordinates must be finite; one non-finite position or normal value rejects the
// candidate.
bool candidate_is_finite(const TurbidSamplingCandidate& c) {
    for (int a = 0; a < 3; ++a) {
        if (!is_finite_float(c.position[a]) || !is_finite_float(c.normal[a])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Treats the boundary vertex storage as plain floats, which the static_assert ties to four packed
// floats per element, and passes the element count divided by three along with the component's
// closed orientation.
bool turbid_boundary_contains(const PreparedTurbidSamplingOwner& owner, const float p[3]) {
    static_assert(sizeof(TurbidSamplingFloat4) == 4 * sizeof(float));
    return turbid_corners_contain(reinterpret_cast<const float*>(owner.boundary_vertices.data()),
                                  owner.boundary_vertices.size() / 3, owner.component.closed_orientation, p);
}

// contract_revision and semantics keep their defaults of 1 and 0, which validate() requires.
TurbidSamplePoolView TurbidSamplePoolView::of(const TurbidSamplingDebugResult& result) {
    TurbidSamplePoolView view;
    view.domain_revision = result.domain_revision;
    view.geometry_revision = result.geometry_revision;
    view.sampling_revision = result.sampling_revision;
    view.config = result.config;
    view.samples = span_of_vector(result.samples);
    view.owners = span_of_vector(result.owners);
    view.owner_offsets = span_of_vector(result.owner_offsets);
    return view;
}

// Checks run in order: contract and semantics, non-zero revisions, the config, a non-empty pool of
// exactly owners times budget samples, present and distinct owner identifiers, offsets, and then
// per sample a unique id, matching owner identifiers, finite data, a positive weight and a unit
// normal.
void TurbidSamplePoolView::validate() const {
    if (contract_revision != 1) {
        throw std::invalid_argument("incompatible Turbid contract revision");
    }
    if (semantics != 0) {
        throw std::invalid_argument("Turbid samples must be scientific leaf-area integration points");
    }
    check_non_zero(domain_revision, "domain revision");
    check_non_zero(geometry_revision, "geometry revision");
    check_non_zero(sampling_revision, "sampling revision");
    validate_turbid_sampling_config(config);
    if (owners.count == 0 || samples.count == 0) {
        throw std::invalid_argument("Turbid sample pool must contain owners and accepted samples");
    }
    // Three owners at budget 64 must give exactly 192 samples.
    const std::uint64_t expected = checked_product({owners.count, std::uint64_t(config.sample_budget)},
                                                   "Turbid accepted samples");
    check_native_index(expected, "Turbid accepted samples");
    if (expected != samples.count) {
        throw std::invalid_argument("Turbid sample count must equal the accepted budget per owner");
    }
    check_turbid_buffer_length(samples.data, samples.count, samples.count, "samples");
    check_native_index(owners.count, "Turbid sample owner");
    check_turbid_buffer_length(owners.data, owners.count, owners.count, "sample owners");
    for (std::uint64_t i = 0; i < owners.count; ++i) {
        const turbid::TurbidSampleOwner& o = owners.data[i];
        if (o.instance_id == turbid_reserved_identifier || o.component_id == turbid_reserved_identifier ||
            o.medium_id == turbid_reserved_identifier) {
            throw std::invalid_argument("Turbid sample owner stable identifiers are missing");
        }
        // Compares each owner with every earlier one: the instance and component pair must be
        // unique, and so must the medium id alone, so two components that share a medium fail.
        for (std::uint64_t j = 0; j < i; ++j) {
            const turbid::TurbidSampleOwner& e = owners.data[j];
            if (e.instance_id == o.instance_id && e.component_id == o.component_id) {
                throw std::invalid_argument("duplicate Turbid sample owner");
            }
            if (e.medium_id == o.medium_id) {
                throw std::invalid_argument("duplicate Turbid sample owner medium id");
            }
        }
    }
    check_span_offsets(owner_offsets.data, owner_offsets.count, owners.count + 1, samples.count, "sample owner");
    std::unordered_set<std::uint64_t> ids;
    ids.reserve(samples.count);
    for (std::uint64_t i = 0; i < owners.count; ++i) {
        const turbid::TurbidSampleOwner& o = owners.data[i];
        // Each owner's range must be exactly the budget long; matching the total alone is not
        // enough.
        if (owner_offsets.data[i + 1] - owner_offsets.data[i] != config.sample_budget) {
            throw std::invalid_argument("each Turbid owner must contain its accepted sample budget");
        }
        for (std::uint64_t k = owner_offsets.data[i]; k < owner_offsets.data[i + 1]; ++k) {
            const turbid::TurbidLeafAreaSample& s = samples.data[k];
            // Ids are collected across the whole pool, so a repeat between two owners fails as
            // well.
            if (s.sample_id == turbid_reserved_identifier || !ids.insert(s.sample_id).second) {
                throw std::invalid_argument("duplicate or missing stable sample id");
            }
            if (s.instance_id != o.instance_id || s.component_id != o.component_id || s.medium_id != o.medium_id) {
                throw std::invalid_argument("Turbid sample does not match its stable owner");
            }
            for (int a = 0; a < 3; ++a) {
                check_finite_value(s.position[a], "sample position");
                check_finite_value(s.normal[a], "sample normal");
            }
            check_finite_value(s.weight, "sample leaf-area weight");
            // Zero and negative weights fail, and the negated form also rejects NaN.
            if (!(s.weight > 0.0f)) {
                throw std::invalid_argument("sample leaf-area weight must be positive");
            }
            const float n2 = s.normal[0] * s.normal[0] + s.normal[1] * s.normal[1] + s.normal[2] * s.normal[2];
            // A normal of length 1.0001 has a squared length of about 1.0002 and fails; a length
            // of 1.00004 gives about 1.00008 and passes.
            if (!(std::fabs(n2 - 1.0f) <= 1e-4f)) {
                throw std::invalid_argument("sample leaf normal must be normalized");
            }
        }
    }
}

// Samples every owner in turn; an owner that cannot fill its budget within the candidate limit
// fails the whole call instead of giving a short pool.
TurbidSamplingDebugResult execute_turbid_sampling_debug(
    const TurbidSamplingDebugRequest& request, const TurbidSamplingDebugResult::PrivateExecutionIdentity& identity,
    const TurbidCandidateGenerator& generator) {
    const PreparedTurbidSamplingRequest prepared = turbid_sampling_debug_detail::prepare_request(request);
    TurbidSamplingDebugResult result;
    result.domain_revision = prepared.domain_revision;
    result.geometry_revision = prepared.geometry_revision;
    result.sampling_revision = prepared.sampling_revision;
    result.config = prepared.config;
    // Starts at 0 and gains one end offset per owner.
    result.owner_offsets.push_back(0);
    const std::uint32_t budget = prepared.config.sample_budget;
    const std::uint64_t limit = prepared.candidate_limit;
    result.samples.reserve(prepared.owners.size() * std::uint64_t(budget));
    // Each generator call asks for four times the budget, capped to the 32-bit range used for
    // candidate indices; budget 64 gives chunks of 256.
    const std::uint64_t chunk = std::min<std::uint64_t>(4ull * budget, 0xFFFFFFFFull);

    std::vector<TurbidSamplingCandidate> candidates;
    std::vector<std::size_t> to_check;
    std::vector<std::uint8_t> inside;
    for (const PreparedTurbidSamplingOwner& owner : prepared.owners) {
        const TurbidComponent& c = owner.component;
        const TurbidBoundaryIndex boundary(owner);
        result.owners.push_back(turbid::TurbidSampleOwner{c.instance_id, c.component_id, c.medium_id});
        std::uint64_t start = 0, accepted = 0, tested = 0;
        // Stops once the budget is full or the limit is used up; a limit of 1000 with chunks of
        // 256 asks for 256, 256, 256 and then 232.
        while (accepted < budget && start < limit) {
            const std::uint64_t n = std::min(limit - start, chunk);
            candidates.assign(n, TurbidSamplingCandidate{});
            // The start index is narrowed to 32 bits, and each returned candidate must then carry
            // start plus its position.
            generator(owner, boundary, static_cast<std::uint32_t>(start), candidates);

            // The accepted candidates this chunk can still take are re-checked in
            // parallel; the sequential pass below then decides in index order.
            to_check.clear();
            // Queues only as many accepted, finite candidates as the budget can still take. The
            // sequential pass reaches the budget before any accepted candidate left out, because a
            // non-finite candidate throws there first.
            for (std::size_t k = 0; k < candidates.size() && accepted + to_check.size() < budget; ++k) {
                if (candidates[k].status == 1 && candidate_is_finite(candidates[k])) {
                    to_check.push_back(k);
                }
            }
            inside.assign(candidates.size(), 0);
            // Goes parallel only when queued candidates times boundary size exceeds
            // turbid_parallel_work; each iteration writes its own inside slot.
            const bool parallel = to_check.size() * owner.boundary_vertices.size() > turbid_parallel_work;
#pragma omp parallel for schedule(dynamic, 16) if (parallel)
            for (std::size_t i = 0; i < to_check.size(); ++i) {
                inside[to_check[i]] = boundary.contains(candidates[to_check[i]].position) ? 1 : 0;
            }

            // Acceptance is decided in index order here, so the result is the same whether the
            // screening ran in parallel or not.
            for (std::size_t k = 0; k < candidates.size() && accepted < budget; ++k) {
                const TurbidSamplingCandidate& cand = candidates[k];
                // Every visited candidate, rejected ones included, must carry index start + k.
                if (cand.index != start + k) {
                    fail_runtime("Turbid downloaded candidate index is not sequential/in range. No fallback was performed.");
                }
                if (cand.status > 2) {
                    fail_runtime("Turbid downloaded candidate status is outside the native ABI. No fallback was performed.");
                }
                if (!candidate_is_finite(cand)) {
                    fail_runtime("Turbid downloaded candidate contains non-finite data. No fallback was performed.");
                }
                if (cand.status == 2) {
                    fail_runtime("Turbid de Wit LAD transform exhausted its checked attempts. No fallback was performed.");
                }
                // Rejected candidates are skipped only after passing the index, status and
                // finiteness checks.
                if (cand.status == 0) {
                    continue;
                }
                // Checked here in double; validate() later checks again in float with the same
                // tolerance.
                const double n2 = double(cand.normal[0]) * cand.normal[0] + double(cand.normal[1]) * cand.normal[1] +
                                  double(cand.normal[2]) * cand.normal[2];
                if (!(std::fabs(n2 - 1.0) <= 1e-4)) {
                    fail_runtime(
                        "Turbid downloaded accepted candidate normal is not unit length. No fallback was performed.");
                }
                // inside comes from the screening pass; an accepted candidate outside the boundary
                // fails the call instead of being skipped.
                if (!inside[k]) {
                    fail_runtime(
                        "Turbid downloaded accepted candidate is outside the closed boundary. No fallback was performed.");
                }
                turbid::TurbidLeafAreaSample sample;
                // The owner tag fills the upper 32 bits and the candidate index the lower 32; tag
                // 2 with index 5 gives 0x200000005.
                sample.sample_id = (std::uint64_t(owner.owner_tag) << 32) | cand.index;
                std::copy_n(cand.position, 3, sample.position);
                std::copy_n(cand.normal, 3, sample.normal);
                sample.weight = owner.sample_weight;
                sample.instance_id = c.instance_id;
                sample.component_id = c.component_id;
                sample.medium_id = c.medium_id;
                // Property ids are copied when sampling; refresh_turbid_sample_property_ids can
                // rewrite them later without resampling.
                std::copy_n(c.property_ids.data(), 4, sample.property_ids);
                result.samples.push_back(sample);
                ++accepted;
            }
            // The consumed range ends with the whole chunk, even when the budget filled partway
            // through it.
            tested = start + n;
            start = tested;
        }
        if (accepted < budget) {
            fail_runtime(
                "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed.");
        }
        // Narrowed to 32 bits, like the candidate indices.
        result.candidates_tested.push_back(static_cast<std::uint32_t>(tested));
        result.owner_offsets.push_back(result.samples.size());
    }
    // Checked only after every owner was sampled, and the identity is attached only after the pool
    // passes validation.
    if (!identity.native || identity.executor.empty()) {
        fail_runtime("Turbid native sampling execution identity is invalid");
    }
    // The descriptor and then the whole pool are validated last; the pool check repeats the exact
    // budget, owner uniqueness and unit normals across the full result.
    validate_turbid_domain_descriptor(request.descriptor);
    TurbidSamplePoolView::of(result).validate();
    result.identity = identity;
    return result;
}

}  // namespace vora::backend
