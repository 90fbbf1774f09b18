#pragma once

// Python body of SIF source assembly, one template over the backend object.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "process/sif_source_assembly_request.h"
#include "python/process/request_arrays.h"

namespace vora {

// The converted arrays of one request and the view over them; neither copied
// nor moved, since the view points into the arrays held here.
class ParsedSifSourceAssemblyRequest {
public:
    explicit ParsedSifSourceAssemblyRequest(const pybind11::dict& request);
    ParsedSifSourceAssemblyRequest(const ParsedSifSourceAssemblyRequest&) = delete;
    ParsedSifSourceAssemblyRequest& operator=(const ParsedSifSourceAssemblyRequest&) = delete;

    const backend::SifSourceAssemblyRequestView& view() const { return view_; }

private:
    RequestArray<float> positions_, normals_;
    RequestArray<std::int32_t> instance_ids_, grid_dims_;
    RequestArray<float> source_, direct_source_, bounds_min_, bounds_max_;
    backend::SifSourceAssemblyRequestView view_{};
};

// The seven flat field and count arrays in their result layouts, wrapped with the identity.
pybind11::dict sif_source_assembly_result_to_dict(const backend::SifSourceAssemblyResult& result);

template <typename Manager>
pybind11::dict py_assemble_sif_source(Manager& manager, const pybind11::dict& request) {
    const ParsedSifSourceAssemblyRequest parsed(request);
    backend::validate_sif_source_assembly_request(parsed.view());
    const backend::SifSourceAssemblyResult result = manager.assemble_sif_source(parsed.view());
    return sif_source_assembly_result_to_dict(result);
}

}  // namespace vora
