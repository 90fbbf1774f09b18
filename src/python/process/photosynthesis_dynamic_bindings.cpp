/*
 * Parses a dynamic photosynthesis request into rank-one arrays plus a view of spans over them, and
 * turns the process result back into a dict. The element count comes from active. fluorescent and
 * most float inputs are viewed at that length, while the last five float inputs are held to it
 * only when conditional is set. The parsed object owns the arrays its view points into, so the
 * view is usable only while that object lives.
 */
#include "python/process/photosynthesis_dynamic_bindings.h"

#include <array>

#include "python/module/execution_identity.h"
#include "python/process/request_arrays.h"

namespace py = pybind11;

namespace vora {
namespace {

// Order matters: entry k fills the k-th span in the constructor, and the last five are the inputs
// that are only held to n under conditional.
constexpr std::array<const char*, 18> float_keys = {
    "apar",          "absorbed_shortwave", "initial_temperature", "emissivity",       "sidedness",
    "leaf_width",    "stomata_sides",      "vcmax25",             "jmax25",           "rd25",
    "ball_berry_slope", "ball_berry_intercept", "quantum_yield",  "sunlit_fraction",  "apar_sunlit",
    "apar_shaded",   "shortwave_sunlit",   "shortwave_shaded"};

// Names the offending key, so each array is checked separately after all have been fetched.
template <typename T>
void check_rank_one(const RequestArray<T>& array) {
    if (array.ndim() != 1) {
        throw py::value_error(array.key() + " must be rank one");
    }
}

}  // namespace

// Shapes are checked before any value is converted; an input of another
// length than active is left to the validator, unconverted.
ParsedPhotosynthesisDynamicRequest::ParsedPhotosynthesisDynamicRequest(const py::dict& request,
                                                                       std::int64_t primitives)
    : active_(request_array<std::uint8_t>(request, "active")),
      fluorescent_(request_array<std::uint8_t>(request, "fluorescent")) {
    // Runs before any other input is fetched, so a request built for a different scene fails first
    // with this message.
    check_one_per_triangle(active_, primitives, "dynamic photosynthesis element count must match the scene");
    floats_.reserve(float_keys.size());
    for (const char* key : float_keys) {
        // All eighteen float arrays are required, whether or not conditional is set.
        floats_.push_back(request_array<float>(request, key));
    }
    check_rank_one(active_);
    check_rank_one(fluorescent_);
    for (const RequestArray<float>& array : floats_) {
        check_rank_one(array);
    }
    // The active count fixes the length that fluorescent and the checked float inputs are viewed
    // at.
    const std::uint64_t n = active_.count();
    view_.n_elements = request_extent(active_.shape(0));
    view_.active = span_of(active_);
    view_.fluorescent = span_of_length(fluorescent_, n);
    RequestSpan<float>* spans[] = {
        &view_.apar,          &view_.absorbed_shortwave, &view_.initial_temperature, &view_.emissivity,
        &view_.sidedness,     &view_.leaf_width,         &view_.stomata_sides,       &view_.vcmax25,
        &view_.jmax25,        &view_.rd25,               &view_.ball_berry_slope,    &view_.ball_berry_intercept,
        &view_.quantum_yield, &view_.sunlit_fraction,    &view_.apar_sunlit,         &view_.apar_shaded,
        &view_.shortwave_sunlit, &view_.shortwave_shaded};
    // Read before the loop, because the loop's choice for each array depends on it.
    view_.conditional = request_scalar<bool>(request, "conditional");
    // The last five are checked, and read, in the conditional coupling alone.
    for (std::size_t k = 0; k < float_keys.size(); ++k) {
        // With 18 keys, indices 0 to 12 (apar through quantum_yield) are always viewed at n.
        // Indices 13 to 17 (sunlit_fraction through shortwave_shaded) are viewed at n only under
        // conditional; otherwise they are viewed as given.
        const bool checked = k < float_keys.size() - 5 || view_.conditional;
        *spans[k] = checked ? span_of_length(floats_[k], n) : span_of(floats_[k]);
    }
    // The microclimate and solver settings are scalars read straight from the request.
    view_.co2 = request_scalar<float>(request, "co2");
    view_.relative_humidity = request_scalar<float>(request, "relative_humidity");
    view_.air_temperature = request_scalar<float>(request, "air_temperature");
    view_.vapor_pressure = request_scalar<float>(request, "vapor_pressure");
    view_.pressure = request_scalar<float>(request, "pressure");
    view_.wind = request_scalar<float>(request, "wind");
    view_.sky_lw_radiance = request_scalar<float>(request, "sky_lw_radiance");
    view_.n_samples = request_scalar<std::int32_t>(request, "n_samples");
    view_.max_iterations = request_scalar<std::int32_t>(request, "max_iterations");
    view_.convergence_tolerance = request_scalar<float>(request, "convergence_tolerance");
    view_.damping = request_scalar<float>(request, "damping");
    view_.physiology_max_iterations = request_scalar<std::int32_t>(request, "physiology_max_iterations");
    view_.physiology_tolerance = request_scalar<float>(request, "physiology_tolerance");
}

// Each per-element result vector becomes a NumPy array, and the two masks go through the uint8
// converter. The run-level iteration count, convergence flag and final temperature change are
// stored as Python scalars. The payload is then wrapped with the result's execution identity.
py::dict photosynthesis_dynamic_result_to_dict(const backend::DynamicPhotosynthesisProcessResult& result) {
    py::dict payload;
    payload["temperature"] = float_vector_to_array(result.temperature);
    payload["an"] = float_vector_to_array(result.an);
    payload["gs"] = float_vector_to_array(result.gs);
    payload["ci"] = float_vector_to_array(result.ci);
    payload["phi_f"] = float_vector_to_array(result.phi_f);
    payload["apar"] = float_vector_to_array(result.apar);
    payload["temperature_sunlit"] = float_vector_to_array(result.temperature_sunlit);
    payload["temperature_shaded"] = float_vector_to_array(result.temperature_shaded);
    payload["sunlit_fraction"] = float_vector_to_array(result.sunlit_fraction);
    payload["apar_sunlit"] = float_vector_to_array(result.apar_sunlit);
    payload["apar_shaded"] = float_vector_to_array(result.apar_shaded);
    payload["an_sunlit"] = float_vector_to_array(result.an_sunlit);
    payload["an_shaded"] = float_vector_to_array(result.an_shaded);
    payload["absorbed_longwave_top"] = float_vector_to_array(result.absorbed_longwave_top);
    payload["absorbed_longwave_bottom"] = float_vector_to_array(result.absorbed_longwave_bottom);
    payload["absorbed_longwave"] = float_vector_to_array(result.absorbed_longwave);
    payload["emitted_longwave"] = float_vector_to_array(result.emitted_longwave);
    payload["net_radiation"] = float_vector_to_array(result.net_radiation);
    payload["sensible_heat"] = float_vector_to_array(result.sensible_heat);
    payload["latent_heat"] = float_vector_to_array(result.latent_heat);
    payload["active_mask"] = uint8_vector_to_array(result.active_mask);
    payload["element_converged"] = uint8_vector_to_array(result.element_converged);
    payload["iterations"] = py::int_(result.iterations);
    payload["converged"] = py::bool_(result.converged);
    payload["final_max_temperature_change"] = py::float_(result.final_max_temperature_change);
    return wrap_execution_envelope(payload, result.identity);
}

}  // namespace vora
