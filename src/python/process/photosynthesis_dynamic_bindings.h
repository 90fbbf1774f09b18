#pragma once

// Python body of the dynamic photosynthesis process, one template over the
// backend object.

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "process/photosynthesis_dynamic_request.h"
#include "python/module/numpy_helpers.h"
#include "python/process/request_arrays.h"

namespace vora {

// The converted rank-one arrays of one request and the view over them; neither
// copied nor moved, since the view points into the arrays held here.
class ParsedPhotosynthesisDynamicRequest {
public:
    // `primitives`: the triangles of the scene the process runs on (0: no
    // scene to check the element count against).
    explicit ParsedPhotosynthesisDynamicRequest(const pybind11::dict& request, std::int64_t primitives = 0);
    ParsedPhotosynthesisDynamicRequest(const ParsedPhotosynthesisDynamicRequest&) = delete;
    ParsedPhotosynthesisDynamicRequest& operator=(const ParsedPhotosynthesisDynamicRequest&) = delete;

    const backend::DynamicPhotosynthesisProcessRequestView& view() const { return view_; }

private:
    RequestArray<std::uint8_t> active_, fluorescent_;
    std::vector<RequestArray<float>> floats_;
    backend::DynamicPhotosynthesisProcessRequestView view_{};
};

// The twenty-five payload entries, wrapped with the identity.
pybind11::dict photosynthesis_dynamic_result_to_dict(const backend::DynamicPhotosynthesisProcessResult& result);

template <typename Manager>
pybind11::dict py_execute_photosynthesis_process_dynamic(Manager& manager, const pybind11::dict& request) {
    const ParsedPhotosynthesisDynamicRequest parsed(request, manager.n_primitives());
    backend::validate_photosynthesis_dynamic_request(parsed.view());
    const backend::DynamicPhotosynthesisProcessResult result =
        manager.execute_photosynthesis_process_dynamic(parsed.view());
    return photosynthesis_dynamic_result_to_dict(result);
}

// The same over a launcher that runs on a scene it is handed.
template <typename Launcher, typename Scene>
pybind11::dict py_execute_photosynthesis_process_dynamic(Launcher& launcher, Scene& scene,
                                                         const pybind11::dict& request) {
    const ParsedPhotosynthesisDynamicRequest parsed(request, scene.n_primitives());
    backend::validate_photosynthesis_dynamic_request(parsed.view());
    const backend::DynamicPhotosynthesisProcessResult result =
        launcher.execute_photosynthesis_process_dynamic(scene, parsed.view());
    return photosynthesis_dynamic_result_to_dict(result);
}

}  // namespace vora
