/*
 * Parses a static photosynthesis request and turns its result back into a dict. Three absorbed
 * spectra of shape [element, band] fix the element and band counts. Wavelengths, the per-element
 * inputs and the per-material tables are then viewed at those counts. Shape errors name the
 * offending key and compare it with absorbed_top, and a spectrum laid out band-first gets its own
 * message. The material count normally comes from material_active, unless all the other material
 * tables agree on a different count.
 */
#include "python/process/photosynthesis_static_bindings.h"

#include <string>

#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {
namespace {

// absorbed_top must be rank two, and other must match it in both dimensions. absorbed_top is the
// reference that every message names.
void check_spectrum_shape(const RequestArray<float>& top, const RequestArray<float>& other) {
    const std::string start = "absorbed spectra must share shape [element, band]: ";
    if (top.ndim() != 2) {
        throw py::value_error(start + top.key() + " must be rank two, not of shape " + top.shape_text());
    }
    if (other.ndim() != 2 || other.shape(0) != top.shape(0) || other.shape(1) != top.shape(1)) {
        throw py::value_error(start + other.key() + " must have the shape " + top.shape_text() + " of " + top.key() +
                              ", not " + other.shape_text());
    }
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
    // Shapes and lengths are read before any value is converted; an input of
    // another length is left to the validator, unconverted.
    check_spectrum_shape(absorbed_top_, absorbed_bottom_);
    // Both other spectra are compared with absorbed_top, so they also match each other.
    check_spectrum_shape(absorbed_top_, absorbed_direct_);
    // Laid out [band, element]: a row per wavelength and a column per element.
    const auto elements = static_cast<py::ssize_t>(material_ids_.count());
    // Refused as transposed when absorbed_top holds the material_ids count in its columns and its
    // row count equals the wavelength count. The message then describes the expected element rows.
    if (holds_elements_in_columns(absorbed_top_, elements) &&
        absorbed_top_.shape(0) == static_cast<py::ssize_t>(wavelengths_.count())) {
        throw py::value_error("absorbed spectra must share shape [element, band]: " +
                              element_rows_text(absorbed_top_, elements, "material_ids"));
    }
    // n and b come from absorbed_top alone. Per-element spans are requested at n, wavelengths at
    // b.
    const std::uint64_t n = static_cast<std::uint64_t>(absorbed_top_.shape(0));
    const std::uint64_t b = static_cast<std::uint64_t>(absorbed_top_.shape(1));
    // The material count is material_active's, unless every other material
    // table agrees on another: then material_active is the one refused.
    std::uint64_t m = material_active_.count();
    const std::uint64_t others = material_fluorescent_.count();
    // Worked example: material_active has 3 values while material_fluorescent and all six float
    // tables have 4. others_agree stays true, m becomes 4, and material_active is the table viewed
    // at the wrong length. If any table has a third count, or fluorescent also has 3, m stays 3.
    // An empty material_active never switches.
    bool others_agree = m != 0 && others != m;
    for (const RequestArray<float>* table : {&vcmax25_, &jmax25_, &rd25_, &ball_berry_slope_,
                                             &ball_berry_intercept_, &quantum_yield_}) {
        others_agree = others_agree && table->count() == others;
    }
    if (others_agree) {
        m = others;
    }
    view_.n_elements = request_extent(absorbed_top_.shape(0));
    view_.n_bands = request_extent(absorbed_top_.shape(1));
    // Material tables are viewed at m, which is not necessarily material_active's own length.
    view_.n_materials = request_extent(static_cast<py::ssize_t>(m));
    view_.absorbed_top = span_of(absorbed_top_);
    view_.absorbed_bottom = span_of(absorbed_bottom_);
    view_.absorbed_direct = span_of(absorbed_direct_);
    view_.wavelengths = span_of_length(wavelengths_, b);
    view_.sunlit_fraction = span_of_length(sunlit_fraction_, n);
    view_.material_ids = span_of_length(material_ids_, n);
    view_.material_active = span_of_length(material_active_, m);
    view_.material_fluorescent = span_of_length(material_fluorescent_, m);
    view_.element_temperature = span_of_length(temperature_sunlit_, n);
    view_.element_temperature_shaded = span_of_length(temperature_shaded_, n);
    view_.vcmax25 = span_of_length(vcmax25_, m);
    view_.jmax25 = span_of_length(jmax25_, m);
    view_.rd25 = span_of_length(rd25_, m);
    view_.ball_berry_slope = span_of_length(ball_berry_slope_, m);
    view_.ball_berry_intercept = span_of_length(ball_berry_intercept_, m);
    view_.quantum_yield = span_of_length(quantum_yield_, m);
    // The remaining settings are plain scalars; no band or element count applies to them.
    view_.co2 = request_scalar<float>(request, "co2");
    view_.relative_humidity = request_scalar<float>(request, "relative_humidity");
    view_.max_iterations = request_scalar<std::int32_t>(request, "max_iterations");
    view_.tolerance = request_scalar<float>(request, "tolerance");
}

// Unlike the dynamic payload, converged is a per-element uint8 array here, and there is no
// iteration count or longwave entry. The payload is wrapped with the result's identity.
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
