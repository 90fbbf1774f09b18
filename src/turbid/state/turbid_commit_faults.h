#pragma once

// The one-shot fault points that every backend's turbid commits pass.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vora {

// Throws std::runtime_error "Injected <backend> Turbid commit failure: <stage>"
// when `armed` equals `stage` exactly, disarming it first; else does nothing.
void fail_armed_turbid_commit(std::string& armed, std::string_view stage, std::string_view backend);

// Per-item stage name: prefix, stage word, ":" and the decimal index.
std::string turbid_commit_stage_name(std::string_view prefix, std::string_view stage, std::uint64_t index);

// A domain id list naming one domain twice is refused the same way by every
// device backend: std::invalid_argument "duplicate TurbidDomain in atomic commit".
void reject_duplicate_turbid_domains(const std::vector<std::uint64_t>& domain_ids);

}  // namespace vora
