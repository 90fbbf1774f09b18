#include "python/process/photosynthesis_static_bindings.h"

#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {
namespace {

bool same_extents(const RequestArray<float>& a, const RequestArray<float>& b) {
    return b.ndim() == 2 && a.shape(0) == b.shape(0) && a.shape(1) == b.shape(1);
}

}  // namespace

ParsedPhotosynthesisStaticRequest::ParsedPhotosynthesisStaticRequest(const py::dict& request)
    : absorbed_top_(request_array<float>(request, "absorbed_top")),
      absorbed_bottom_(request_array<float>(request, "absorbed_bottom")),
      absorbed_direct_(request_array<float>(request, "absorbed_direct")),
      wavelengths_(request_array<float>(request, "wavelengths")),
      sunlit_fraction_(request_array<float>(request, "sunlit_fraction")),
      material_ids_(request_array<std::int32_t>(request, "material_ids")),
      material_active_(request_array<std::uint8_t>(request, "material_active")),
      material_fluorescent_(request_array<std::uint8_t>(request, "material_fluorescent")),
      temperature_sunlit_(request_array<float>(request, "temperature_sunlit")),
      temperature_shaded_(request_array<float>(request, "temperature_shaded")),
      vcmax25_(request_array<float>(request, "vcmax25")),
      jmax25_(request_array<float>(request, "jmax25")),
      rd25_(request_array<float>(request, "rd25")),
      ball_berry_slope_(request_array<float>(request, "ball_berry_slope")),
      ball_berry_intercept_(request_array<float>(request, "ball_berry_intercept")),
      quantum_yield_(request_array<float>(request, "quantum_yield")) {
    if (absorbed_top_.ndim() != 2 || !same_extents(absorbed_top_, absorbed_bottom_) ||
        !same_extents(absorbed_top_, absorbed_direct_)) {
        throw py::value_error("absorbed spectra must share shape [element, band]");
    }
    view_.n_elements = request_extent(absorbed_top_.shape(0));
    view_.n_bands = request_extent(absorbed_top_.shape(1));
    view_.n_materials = request_extent(material_active_.size());
    view_.absorbed_top = span_of(absorbed_top_);
    view_.absorbed_bottom = span_of(absorbed_bottom_);
    view_.absorbed_direct = span_of(absorbed_direct_);
    view_.wavelengths = span_of(wavelengths_);
    view_.sunlit_fraction = span_of(sunlit_fraction_);
    view_.material_ids = span_of(material_ids_);
    view_.material_active = span_of(material_active_);
    view_.material_fluorescent = span_of(material_fluorescent_);
    view_.element_temperature = span_of(temperature_sunlit_);
    view_.element_temperature_shaded = span_of(temperature_shaded_);
    view_.vcmax25 = span_of(vcmax25_);
    view_.jmax25 = span_of(jmax25_);
    view_.rd25 = span_of(rd25_);
    view_.ball_berry_slope = span_of(ball_berry_slope_);
    view_.ball_berry_intercept = span_of(ball_berry_intercept_);
    view_.quantum_yield = span_of(quantum_yield_);
    view_.co2 = request_scalar<float>(request, "co2");
    view_.relative_humidity = request_scalar<float>(request, "relative_humidity");
    view_.max_iterations = request_scalar<std::int32_t>(request, "max_iterations");
    view_.tolerance = request_scalar<float>(request, "tolerance");
}

py::dict photosynthesis_static_result_to_dict(const backend::PhotosynthesisProcessResult& result) {
    py::dict payload;
    payload["temperature"] = float_vector_to_array(result.temperature);
    payload["an"] = float_vector_to_array(result.an);
    payload["gs"] = float_vector_to_array(result.gs);
    payload["phi_f"] = float_vector_to_array(result.phi_f);
    payload["apar"] = float_vector_to_array(result.apar);
    payload["temperature_sunlit"] = float_vector_to_array(result.temperature_sunlit);
    payload["temperature_shaded"] = float_vector_to_array(result.temperature_shaded);
    payload["sunlit_fraction"] = float_vector_to_array(result.sunlit_fraction);
    payload["apar_sunlit"] = float_vector_to_array(result.apar_sunlit);
    payload["apar_shaded"] = float_vector_to_array(result.apar_shaded);
    payload["an_sunlit"] = float_vector_to_array(result.an_sunlit);
    payload["an_shaded"] = float_vector_to_array(result.an_shaded);
    payload["active_mask"] = uint8_vector_to_array(result.active_mask);
    payload["converged"] = uint8_vector_to_array(result.converged);
    return wrap_execution_envelope(payload, result.identity);
}

}  // namespace vora
