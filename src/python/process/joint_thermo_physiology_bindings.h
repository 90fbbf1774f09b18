#pragma once

// The body of the joint thermo-physiology functions: parse, stage, package,
// and publish a converged state. The GPU backends stage into a record that
// they commit into their scene manager; the dict then also reports the
// manager's residency counters as a commit leaves them.

#include <cstdint>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "process/joint_thermo_physiology_request.h"
#include "process/joint_thermo_physiology_state.h"
#include "python/process/joint_thermo_physiology_dict.h"

namespace vora::backend {

pybind11::dict joint_state_to_dict(const OwnedJointThermoPhysiologyRequest& request,
                                   const JointThermoPhysiologyState& state, std::string_view backend,
                                   std::string_view executor);

// The counters after this run: generations + 1 when it converged, its
// dispatches and scalar downloads added either way.
pybind11::dict joint_residency_to_dict(const JointResidencyCounters& counters, bool converged,
                                       std::uint64_t iteration_dispatches, std::uint64_t scalar_downloads);

// Backend provides name, executor, stage(targets..., request) -> Staged,
// state(staged), counters(targets...), dispatches(staged),
// scalar_downloads(staged) and commit(targets..., staged).
template <typename Backend, typename... Targets>
pybind11::dict execute_joint_on_device(const pybind11::dict& request_dict, Targets&... targets) {
    OwnedJointThermoPhysiologyRequest request;
    joint_request_from_dict(request_dict, request);
    auto staged = Backend::stage(targets..., request);
    const JointThermoPhysiologyState& state = Backend::state(staged);
    pybind11::dict result = joint_state_to_dict(request, state, Backend::name, Backend::executor);
    const bool converged = state.history.converged;
    result["residency"] = joint_residency_to_dict(Backend::counters(targets...), converged,
                                                  Backend::dispatches(staged), Backend::scalar_downloads(staged));
    if (converged) {
        Backend::commit(targets..., staged);
    }
    return result;
}

}  // namespace vora::backend
