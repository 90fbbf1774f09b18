#pragma once

// Python body of SIF finalisation, one template over the backend object.

#include <cstdint>
#include <optional>

#include <pybind11/pybind11.h>

#include "process/sif_process_request.h"
#include "python/process/request_arrays.h"

namespace vora {

// The converted arrays of one request and the view over them; neither copied
// nor moved, since the view points into the arrays held here.
class ParsedSifProcessRequest {
public:
    explicit ParsedSifProcessRequest(const pybind11::dict& request);
    ParsedSifProcessRequest(const ParsedSifProcessRequest&) = delete;
    ParsedSifProcessRequest& operator=(const ParsedSifProcessRequest&) = delete;

    const backend::SifProcessRequestView& view() const { return view_; }

private:
    RequestArray<float> absorbed_top_, absorbed_bottom_;
    RequestArray<std::int32_t> material_ids_;
    RequestArray<float> material_phi_f_;
    RequestArray<std::int32_t> selected_band_indices_;
    std::optional<RequestArray<float>> element_phi_f_;
    backend::SifProcessRequestView view_{};
};

// Payload phi_f [n], absorbed_top and absorbed_bottom [n, k], wrapped with the identity.
pybind11::dict sif_process_result_to_dict(const backend::SifProcessRequestView& view,
                                          const backend::SifProcessResult& result);

template <typename Manager>
pybind11::dict py_finalize_sif_process(Manager& manager, const pybind11::dict& request) {
    const ParsedSifProcessRequest parsed(request);
    backend::validate_sif_process_request(parsed.view());
    const backend::SifProcessResult result = manager.finalize_sif_process(parsed.view());
    return sif_process_result_to_dict(parsed.view(), result);
}

}  // namespace vora
