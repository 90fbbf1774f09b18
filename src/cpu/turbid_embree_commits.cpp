/*
 * Commits a new turbid state table or field table into the Embree scene manager. Each commit first
 * counts the entries that are new or whose revision changed, resolving tokens against the resident
 * domains. It then calls the manager's stage hooks, and only after that replaces the live tables.
 * The counters are updated last. Because every check and hook runs before the first move, a throw
 * from any of them leaves the stored tables and counters as they were. A state commit also carries
 * over only the fields that stay compatible with the new states.
 */
#include "cpu/turbid_embree_commits.h"

#include <algorithm>
#include <utility>

#include "turbid/state/resident_turbid_domains.h"

namespace vora {

void commit_turbid_states_embree(embree::EmbreeSceneManager& scene, TurbidStateStorage&& states) {
    const backend::ResidentTurbidDomains domains(scene.turbid_domains());
    const TurbidStateStorage& current = scene.turbid_states();
    std::uint64_t changed = 0;
    // Ids are visited in sorted order. Only ids in the incoming table are counted, so a removed
    // state adds nothing. Example: current {1 at rev 3, 2}, incoming {1 at rev 4, 5} gives changed
    // = 2 (id 1 changed, id 5 new).
    for (const std::uint64_t id : backend::sorted_turbid_ids(states)) {
        const auto held = current.states.find(id);
        if (held == current.states.end()) {
            ++changed;
            continue;
        }
        // Both tokens are resolved before anything is modified, so any throw from resolving leaves
        // the scene untouched.
        const backend::OwnedTurbidState& old_state = current.resolve(held->second.token, domains);
        const backend::OwnedTurbidState& new_state = states.resolve(states.states.at(id).token, domains);
        changed += old_state.token.state_revision != new_state.token.state_revision ? 1 : 0;
    }
    // Pruning works on a separate local table, and the live field table is only overwritten after
    // the stage hook has passed.
    TurbidFieldStorage fields = scene.turbid_fields();
    fields.retain_compatible(domains, states);
    scene.fail_turbid_commit_if("derived_prune_stage");
    // The states are installed before the fields, and both moves happen only after the last hook.
    scene.turbid_states() = std::move(states);
    scene.turbid_fields() = std::move(fields);
    TurbidStateCounters& counters = scene.turbid_residency().states;
    // commit_count grows by one on every successful commit, even when changed is zero.
    counters.generation_count += changed;
    counters.commit_count += 1;
}

void commit_turbid_fields_embree(embree::EmbreeSceneManager& scene, TurbidFieldStorage&& fields) {
    const backend::ResidentTurbidDomains domains(scene.turbid_domains());
    const TurbidStateStorage& states = scene.turbid_states();
    std::vector<std::uint64_t> ids;
    ids.reserve(fields.fields.size());
    for (const auto& [id, field] : fields.fields) {
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    std::uint64_t changed = 0;
    // Sorting gives a fixed order over the incoming ids, independent of the table's own iteration
    // order.
    for (const std::uint64_t id : ids) {
        const auto held = scene.turbid_fields().fields.find(id);
        // An id absent from the live table counts as one change and is not resolved here.
        if (held == scene.turbid_fields().fields.end()) {
            ++changed;
            continue;
        }
        // Kept fields are resolved against the current states, which a field commit does not
        // replace.
        const backend::OwnedTurbidField& old_field = scene.turbid_fields().resolve(held->second.token, domains, states);
        const backend::OwnedTurbidField& entry = fields.fields.at(id);
        // An entry filed under one id but carrying a token for another is rejected before any
        // change.
        if (entry.token.field_id != id) {
            backend::throw_stale_turbid_field_token();
        }
        const backend::OwnedTurbidField& new_field = fields.resolve(entry.token, domains, states);
        changed += old_field.token.field_revision != new_field.token.field_revision ? 1 : 0;
    }
    // The three hooks run in this order and all come before replacement; a throw from any of them
    // leaves the live table as it was.
    for (const char* stage : {"field_table_stage", "field_table_replace", "field_removal"}) {
        scene.fail_turbid_commit_if(stage);
    }
    // The whole table is replaced, so fields missing from the incoming table are dropped without
    // adding to generation_count.
    scene.turbid_fields() = std::move(fields);
    TurbidFieldCounters& counters = scene.turbid_residency().fields;
    counters.generation_count += changed;
    counters.commit_count += 1;
}

}  // namespace vora
