#pragma once

// Python body of the static photosynthesis process, one template over the
// backend object.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "process/photosynthesis_static_request.h"
#include "python/process/request_arrays.h"

namespace vora {

// The converted arrays of one request and the view over them; neither copied
// nor moved, since the view points into the arrays held here.
class ParsedPhotosynthesisStaticRequest {
public:
    explicit ParsedPhotosynthesisStaticRequest(const pybind11::dict& request);
    ParsedPhotosynthesisStaticRequest(const ParsedPhotosynthesisStaticRequest&) = delete;
    ParsedPhotosynthesisStaticRequest& operator=(const ParsedPhotosynthesisStaticRequest&) = delete;

    const backend::PhotosynthesisProcessRequestView& view() const { return view_; }

private:
    RequestArray<float> absorbed_top_, absorbed_bottom_, absorbed_direct_, wavelengths_, sunlit_fraction_;
    RequestArray<std::int32_t> material_ids_;
    RequestArray<std::uint8_t> material_active_, material_fluorescent_;
    RequestArray<float> temperature_sunlit_, temperature_shaded_;
    RequestArray<float> vcmax25_, jmax25_, rd25_, ball_berry_slope_, ball_berry_intercept_, quantum_yield_;
    backend::PhotosynthesisProcessRequestView view_{};
};

// The fourteen payload arrays (the two uint8 masks last), wrapped with the identity.
pybind11::dict photosynthesis_static_result_to_dict(const backend::PhotosynthesisProcessResult& result);

template <typename Manager>
pybind11::dict py_execute_photosynthesis_process_static(Manager& manager, const pybind11::dict& request) {
    const ParsedPhotosynthesisStaticRequest parsed(request);
    backend::validate_photosynthesis_static_request(parsed.view());
    const backend::PhotosynthesisProcessResult result = manager.execute_photosynthesis_process_static(parsed.view());
    return photosynthesis_static_result_to_dict(result);
}

}  // namespace vora
