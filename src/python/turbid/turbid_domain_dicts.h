#pragma once

// Python dict forms of domain summaries and scene relations.

#include <pybind11/pybind11.h>

#include "turbid/domain/turbid_domain_storage.h"

namespace vora {

pybind11::dict turbid_domain_summary_to_dict(const TurbidDomainSummary& summary, const char* backend_name,
                                             const char* executor, const char* residency);

// Relations from a caller's dict (any mapping), validated.
TurbidSceneRelations parse_turbid_scene_relations(const pybind11::dict& relations);

pybind11::dict turbid_scene_relations_to_dict(const TurbidSceneRelations& relations);

}  // namespace vora
