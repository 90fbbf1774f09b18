#pragma once

// Python dict forms of turbid state statistics.

#include <pybind11/pybind11.h>

#include "turbid/state/turbid_state_reduction.h"

namespace vora {

pybind11::dict turbid_moments_to_dict(const backend::TurbidMoments& moments);

// One group: identifiers, leaf area, support, convergence, p_sun and the
// moments of each column keyed by its name.
pybind11::dict turbid_component_aggregate_to_dict(const backend::TurbidComponentAggregate& group);

}  // namespace vora
