#pragma once

// Domain builds, extensions and batches as transactions: copy the committed
// storage, build into the copy, package the result, pass the "packaging" fault
// point, then hand the copy to the backend's atomic commit. A build or an
// extension parses its dicts before it copies, so that a commit made by caller
// code during the parse is in the copy; a batch replaces the table with its own
// domains. One body serves
// every backend; Backend supplies the differences:
//   const TurbidDomainStorage& committed() const;
//   TurbidDomainSampler sampler() const;
//   void fail_commit_if(const char* stage);
//   void commit(TurbidDomainStorage&& storage, const std::vector<std::uint64_t>& ids);
//   static constexpr const char* backend_name, *executor, *residency;

#include <algorithm>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "python/module/sequence_items.h"
#include "python/turbid/turbid_domain_dicts.h"
#include "python/turbid/turbid_request_dicts.h"

namespace vora {

template <typename Backend>
pybind11::dict turbid_summary_dict(const TurbidDomainSummary& summary) {
    return turbid_domain_summary_to_dict(summary, Backend::backend_name, Backend::executor, Backend::residency);
}

template <typename Backend>
void commit_turbid_domain_copy(Backend& backend, TurbidDomainStorage&& copy) {
    backend.fail_commit_if("packaging");
    std::vector<std::uint64_t> ids;
    ids.reserve(copy.domain_keys.size());
    for (const auto& [id, key] : copy.domain_keys) {
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    backend.commit(std::move(copy), ids);
}

template <typename Backend>
pybind11::dict build_turbid_domain_transaction(Backend& backend, const pybind11::dict& request,
                                               const pybind11::dict& config) {
    ParsedTurbidSamplingRequest parsed;
    parse_turbid_domain_request(parsed, request, config);
    TurbidDomainStorage copy = backend.committed();
    const TurbidDomainSummary summary = build_turbid_domain(copy, parsed.request, backend.sampler());
    pybind11::dict result = turbid_summary_dict<Backend>(summary);
    commit_turbid_domain_copy(backend, std::move(copy));
    return result;
}

template <typename Backend>
pybind11::dict extend_turbid_samples_transaction(Backend& backend, std::uint64_t domain_id,
                                                 const pybind11::dict& config) {
    const TurbidSamplingConfig parsed = parse_turbid_sampling_config(config);
    TurbidDomainStorage copy = backend.committed();
    const TurbidDomainSummary summary = extend_turbid_domain(copy, domain_id, parsed, backend.sampler());
    pybind11::dict result = turbid_summary_dict<Backend>(summary);
    commit_turbid_domain_copy(backend, std::move(copy));
    return result;
}

inline pybind11::dict as_turbid_dict(const pybind11::handle& value) {
    return pybind11::dict(pybind11::reinterpret_borrow<pybind11::object>(value));
}

template <typename Backend>
pybind11::list build_turbid_domains_transaction(Backend& backend, const pybind11::sequence& descriptions,
                                                const pybind11::object& scene_relations) {
    namespace py = pybind11;
    TurbidDomainStorage copy = backend.committed();
    std::vector<std::uint64_t> ids;
    std::vector<TurbidDomainSummary> summaries;
    bool relations_supplied = false;
    if (!scene_relations.is_none()) {
        copy.assign_scene_relations(parse_turbid_scene_relations(as_turbid_dict(scene_relations)));
        relations_supplied = true;
    }
    const TurbidDomainSampler sampler = backend.sampler();
    for (const py::handle entry : sequence_items(descriptions)) {
        if (!py::isinstance<py::dict>(entry)) {
            throw py::type_error("Turbid domain batch description must be a dict");
        }
        const py::dict description = py::reinterpret_borrow<py::dict>(entry);
        if (description.contains("scene_relations")) {
            if (relations_supplied) {
                throw py::value_error("Turbid scene relations must be supplied once per batch");
            }
            copy.assign_scene_relations(parse_turbid_scene_relations(as_turbid_dict(description["scene_relations"])));
            relations_supplied = true;
        }
        const py::dict config = as_turbid_dict(description["config"]);
        const py::dict request = as_turbid_dict(description["request"]);
        ParsedTurbidSamplingRequest parsed;
        parse_turbid_domain_request(parsed, request, config);
        summaries.push_back(build_turbid_domain(copy, parsed.request, sampler));
        // One entry per description: a key named twice is listed twice, which
        // the device commits refuse and the CPU commit counts once.
        ids.push_back(summaries.back().domain_id);
    }
    copy.retain_domains(ids);
    if (!relations_supplied && copy.relations.owners.empty()) {
        backend::synthesize_turbid_scene_relations(copy);
    }
    backend::check_turbid_domain_relation_coverage(copy);
    py::list result;
    for (const TurbidDomainSummary& summary : summaries) {
        result.append(turbid_summary_dict<Backend>(summary));
    }
    backend.fail_commit_if("packaging");
    backend.commit(std::move(copy), ids);
    return result;
}

}  // namespace vora
