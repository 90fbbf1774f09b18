#pragma once

// Python body of the physiology solve, one template over the backend object:
// request dict -> converted arrays -> view -> validator -> executor -> result
// dict in the {"payload", "_execution"} envelope.

#include <vector>

#include <pybind11/pybind11.h>

#include "process/physiology_request.h"
#include "python/process/request_arrays.h"

namespace vora {

// The converted arrays of one request and the view over them. Neither copied
// nor moved: the view points into the arrays held here.
class ParsedPhysiologyRequest {
public:
    explicit ParsedPhysiologyRequest(const pybind11::dict& request);
    ParsedPhysiologyRequest(const ParsedPhysiologyRequest&) = delete;
    ParsedPhysiologyRequest& operator=(const ParsedPhysiologyRequest&) = delete;

    const backend::PhysiologyRequestView& view() const { return view_; }

private:
    std::vector<RequestArray<float>> arrays_;
    backend::PhysiologyRequestView view_{};
};

// Payload keys an, gs, ci, phi_f, converged, and with the view's dynamic energy
// balance temperature and the three energy terms, wrapped with the identity.
// The arrays take over the result's vectors.
pybind11::dict physiology_result_to_dict(const backend::PhysiologyRequestView& view,
                                         backend::PhysiologyResult&& result);

template <typename Manager>
pybind11::dict py_solve_physiology(Manager& manager, const pybind11::dict& request) {
    const ParsedPhysiologyRequest parsed(request);
    backend::validate_physiology_request(parsed.view());
    return physiology_result_to_dict(parsed.view(), manager.solve_physiology(parsed.view()));
}

}  // namespace vora
