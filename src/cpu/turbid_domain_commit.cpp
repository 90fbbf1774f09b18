// The CPU manager's atomic domain commit and its residency report.

#include <algorithm>
#include <utility>

#include "cpu/embree_scene_manager.h"
#include "turbid/state/resident_turbid_domains.h"

namespace vora::embree {

void EmbreeSceneManager::commit_turbid_domains(TurbidDomainStorage&& storage,
                                               const std::vector<std::uint64_t>& domain_ids) {
    // A repeated identifier keeps its first row.
    std::map<std::uint64_t, TurbidResidentBufferDiagnostics> rows;
    std::uint64_t changed = 0;
    for (const std::uint64_t id : domain_ids) {
        const std::uint64_t revision = storage.resident(id).resident_revision;
        const auto live = turbid_residency_.domains.find(id);
        TurbidResidentBufferDiagnostics row;
        if (live != turbid_residency_.domains.end() && live->second.resident_revision == revision) {
            row = live->second;
        } else {
            ++changed;
            row = TurbidResidentBufferDiagnostics{id, revision, turbid_residency_.generation_count + changed};
        }
        rows.emplace(id, row);
    }
    const backend::ResidentTurbidDomains resident(storage);
    TurbidStateStorage states = turbid_states_;
    states.retain_compatible(resident);
    TurbidFieldStorage fields = turbid_fields_;
    fields.retain_compatible(resident, states);
    for (const char* stage : {"derived_prune_stage", "table_stage", "table_replace", "removal"}) {
        fail_turbid_commit_if(stage);
    }
    turbid_domains_ = std::move(storage);
    turbid_residency_.domains = std::move(rows);
    turbid_states_ = std::move(states);
    turbid_fields_ = std::move(fields);
    turbid_residency_.generation_count += changed;
    turbid_residency_.commit_count += 1;
}

TurbidResidencyDiagnostics EmbreeSceneManager::turbid_residency_diagnostics() const {
    TurbidResidencyDiagnostics d;
    for (const auto& [id, row] : turbid_residency_.domains) {
        d.rows.push_back(row);  // the map is ordered by identifier
    }
    d.allocation_count = turbid_residency_.allocation_count;
    d.upload_count = turbid_residency_.upload_count;
    d.free_count = turbid_residency_.free_count;
    d.generation_count = turbid_residency_.generation_count;
    d.commit_count = turbid_residency_.commit_count;
    return d;
}

}  // namespace vora::embree
