#include "python/process/energy_balance_process_bindings.h"

#include <array>

#include "python/module/execution_identity.h"
#include "python/process/request_arrays.h"

namespace py = pybind11;

namespace vora {
namespace {

constexpr std::array<const char*, 7> float_table_keys = {
    "material_initial_temperature", "material_emissivity",         "material_sidedness",
    "material_sensible_derivative", "material_latent_coefficient", "material_ground_heat",
    "material_sw_albedo"};

}  // namespace

ParsedEnergyBalanceRequest::ParsedEnergyBalanceRequest(const py::dict& request) {
    const RequestArray<std::int32_t> material_ids = request_array<std::int32_t>(request, "primitive_material_ids");
    const RequestArray<std::uint8_t> material_active = request_array<std::uint8_t>(request, "material_active");
    if (material_ids.ndim() != 1 || material_active.ndim() != 1 || material_active.size() < 1) {
        throw py::value_error("energy-balance material tables must be nonempty rank one arrays");
    }
    std::vector<FloatArray> tables;
    tables.reserve(float_table_keys.size());
    for (const char* key : float_table_keys) {
        tables.push_back(rank_one_float_array(request, key));
    }
    const py::ssize_t materials = tables[0].size();
    bool equal_lengths = material_active.size() == materials;
    for (const FloatArray& table : tables) {
        equal_lengths = equal_lengths && table.size() == materials;
    }
    if (!equal_lengths) {
        throw py::value_error("energy-balance material tables must have equal length");
    }

    const std::size_t n = static_cast<std::size_t>(material_ids.size());
    std::vector<float>* element_vectors[] = {&initial_temperature_, &emissivity_, &sidedness_, &sensible_derivative_,
                                             &latent_coefficient_,  &ground_heat_, &sw_albedo_};
    active_.assign(n, 0);
    for (std::vector<float>* values : element_vectors) {
        values->assign(n, 0.0f);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t id = material_ids.data()[i];
        if (id < 0 || id >= materials) {
            throw py::value_error("primitive material id is outside material tables");
        }
        active_[i] = material_active.data()[id];
        for (std::size_t t = 0; t < tables.size(); ++t) {
            (*element_vectors[t])[i] = tables[t].data()[id];
        }
    }

    absorbed_shortwave_top_ = rank_one_float_array(request, "absorbed_shortwave_top");
    absorbed_shortwave_bottom_ = rank_one_float_array(request, "absorbed_shortwave_bottom");

    view_.precomputed_shortwave = request_scalar<bool>(request, "precomputed_shortwave");
    view_.air_temperature = request_scalar<float>(request, "air_temperature");
    view_.vapor_pressure = request_scalar<float>(request, "vapor_pressure");
    view_.sky_lw_radiance = request_scalar<float>(request, "sky_lw_radiance");
    view_.sw_direct = request_scalar<float>(request, "sw_direct");
    view_.sw_diffuse_radiance = request_scalar<float>(request, "sw_diffuse_radiance");
    view_.sun_dir_x = request_scalar<float>(request, "sun_dir_x");
    view_.sun_dir_y = request_scalar<float>(request, "sun_dir_y");
    view_.sun_dir_z = request_scalar<float>(request, "sun_dir_z");
    view_.n_samples = request_scalar<std::int32_t>(request, "n_samples");
    view_.max_iterations = request_scalar<std::int32_t>(request, "max_iterations");
    view_.convergence_tolerance = request_scalar<float>(request, "convergence_tolerance");
    view_.damping = request_scalar<float>(request, "damping");
    view_.newton_max_iterations = request_scalar<std::int32_t>(request, "newton_max_iterations");
    view_.newton_tolerance = request_scalar<float>(request, "newton_tolerance");

    view_.n_elements = request_extent(static_cast<py::ssize_t>(n));
    view_.active = span_of_vector(active_);
    view_.initial_temperature = span_of_vector(initial_temperature_);
    view_.emissivity = span_of_vector(emissivity_);
    view_.sidedness = span_of_vector(sidedness_);
    view_.sensible_derivative = span_of_vector(sensible_derivative_);
    view_.latent_coefficient = span_of_vector(latent_coefficient_);
    view_.ground_heat = span_of_vector(ground_heat_);
    view_.sw_albedo = span_of_vector(sw_albedo_);
    view_.absorbed_shortwave_top = span_of(absorbed_shortwave_top_);
    view_.absorbed_shortwave_bottom = span_of(absorbed_shortwave_bottom_);
}

py::dict energy_balance_result_to_dict(const backend::EnergyBalanceProcessResult& result) {
    py::dict payload;
    payload["temperature"] = float_vector_to_array(result.temperature);
    payload["absorbed_shortwave_top"] = float_vector_to_array(result.absorbed_shortwave_top);
    payload["absorbed_shortwave_bottom"] = float_vector_to_array(result.absorbed_shortwave_bottom);
    payload["absorbed_shortwave"] = float_vector_to_array(result.absorbed_shortwave);
    payload["absorbed_longwave_top"] = float_vector_to_array(result.absorbed_longwave_top);
    payload["absorbed_longwave_bottom"] = float_vector_to_array(result.absorbed_longwave_bottom);
    payload["absorbed_longwave"] = float_vector_to_array(result.absorbed_longwave);
    payload["emitted_longwave"] = float_vector_to_array(result.emitted_longwave);
    payload["net_radiation"] = float_vector_to_array(result.net_radiation);
    payload["sensible_heat"] = float_vector_to_array(result.sensible_heat);
    payload["latent_heat"] = float_vector_to_array(result.latent_heat);
    payload["ground_heat"] = float_vector_to_array(result.ground_heat);
    payload["active_mask"] = uint8_vector_to_array(result.active_mask);
    payload["element_converged"] = uint8_vector_to_array(result.element_converged);
    payload["iterations"] = py::int_(result.iterations);
    payload["converged"] = py::bool_(result.converged);
    payload["final_max_temperature_change"] = py::float_(result.final_max_temperature_change);
    py::list history;
    for (std::size_t k = 0; k < result.history.size(); ++k) {
        py::dict entry;
        entry["iteration"] = py::int_(k + 1);
        entry["max_dT"] = py::float_(result.history[k]);
        history.append(entry);
    }
    payload["history"] = history;
    return wrap_execution_envelope(payload, result.identity);
}

}  // namespace vora
