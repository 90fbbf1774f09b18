/*
 * Injected one-shot commit failures, indexed stage names and a duplicate-domain check shared by
 * turbid commits.
 */
#include "turbid/state/turbid_commit_faults.h"

#include <stdexcept>
#include <unordered_set>

namespace vora {

void fail_armed_turbid_commit(std::string& armed, std::string_view stage, std::string_view backend) {
    // An empty armed string never fires, even when stage is also empty.
    if (armed.empty() || armed != stage) {
        return;
    }
    // Disarmed before throwing, so a retry of the same stage goes through.
    armed.clear();
    throw std::runtime_error("Injected " + std::string(backend) + " Turbid commit failure: " + std::string(stage));
}

std::string turbid_commit_stage_name(std::string_view prefix, std::string_view stage, std::uint64_t index) {
    // For example prefix "upload.", stage "domain" and index 3 give "upload.domain:3".
    return std::string(prefix) + std::string(stage) + ":" + std::to_string(index);
}

void reject_duplicate_turbid_domains(const std::vector<std::uint64_t>& domain_ids) {
    std::unordered_set<std::uint64_t> seen;
    for (const std::uint64_t id : domain_ids) {
        if (!seen.insert(id).second) {
            throw std::invalid_argument("duplicate TurbidDomain in atomic commit");
        }
    }
}

}  // namespace vora
