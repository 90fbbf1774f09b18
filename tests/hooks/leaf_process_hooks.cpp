// Test hooks of the leaf-process workflows: the Python binding bodies over a
// stand-in manager, the leaf physiology model and the SIF binning helpers.

#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>
#include <utility>
#include <omp.h>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "cpu/cpu_process_executors.h"
#include "process/energy_balance_elements.h"
#include "process/leaf_physiology_model.h"
#include "process/radiative_temperature_coupling_result.h"
#include "process/sif_process_finalization.h"
#include "process/sif_source_assembly.h"
#include "python/module/numpy_helpers.h"
#include "python/module/numpy_helpers.h"
#include "python/process/energy_balance_process_bindings.h"
#include "python/process/photosynthesis_dynamic_bindings.h"
#include "python/process/photosynthesis_static_bindings.h"
#include "python/process/physiology_bindings.h"
#include "python/process/sif_process_bindings.h"
#include "python/process/sif_source_assembly_bindings.h"

namespace py = pybind11;
using namespace vora;

// Views point into the parsed records; a copy would dangle.
static_assert(!std::is_copy_constructible_v<ParsedEnergyBalanceRequest>);
static_assert(!std::is_move_constructible_v<ParsedEnergyBalanceRequest>);
static_assert(!std::is_copy_assignable_v<ParsedEnergyBalanceRequest>);
static_assert(!std::is_copy_constructible_v<ParsedPhysiologyRequest>);
static_assert(!std::is_copy_constructible_v<ParsedPhotosynthesisStaticRequest>);
static_assert(!std::is_copy_constructible_v<ParsedPhotosynthesisDynamicRequest>);
static_assert(!std::is_copy_constructible_v<ParsedSifProcessRequest>);
static_assert(!std::is_copy_constructible_v<ParsedSifSourceAssemblyRequest>);

namespace {

std::vector<float> copy_of(const RequestSpan<float>& span) {
    return std::vector<float>(span.data, span.data + span.count);
}

std::vector<std::uint8_t> copy_of(const RequestSpan<std::uint8_t>& span) {
    return std::vector<std::uint8_t>(span.data, span.data + span.count);
}

// Stands in for a coupled backend: the result echoes the request, so the
// packaging of every field can be checked without a scene.
struct EchoCoupledManager {
    // No scene: the element count is not checked against one.
    std::int32_t n_primitives() const { return 0; }

    backend::DynamicPhotosynthesisProcessResult execute_photosynthesis_process_dynamic(
        const backend::DynamicPhotosynthesisProcessRequestView& view) {
        backend::validate_photosynthesis_dynamic_request(view);
        const std::size_t n = static_cast<std::size_t>(view.n_elements);
        backend::DynamicPhotosynthesisProcessResult r;
        r.temperature = copy_of(view.initial_temperature);
        for (std::vector<float>* values : {&r.an, &r.gs, &r.ci, &r.phi_f, &r.absorbed_longwave_top,
                                           &r.absorbed_longwave_bottom, &r.absorbed_longwave, &r.net_radiation,
                                           &r.sensible_heat, &r.latent_heat}) {
            values->assign(n, 0.0f);
        }
        r.emitted_longwave = copy_of(view.emissivity);
        r.apar = copy_of(view.apar);
        r.active_mask = copy_of(view.active);
        r.element_converged.assign(n, 1);
        if (view.conditional) {
            r.temperature_sunlit = r.temperature;
            r.temperature_shaded = r.temperature;
            r.sunlit_fraction = copy_of(view.sunlit_fraction);
            r.apar_sunlit = copy_of(view.apar_sunlit);
            r.apar_shaded = copy_of(view.apar_shaded);
            r.an_sunlit.assign(n, 0.0f);
            r.an_shaded.assign(n, 0.0f);
        }
        r.iterations = view.max_iterations;
        r.converged = true;
        r.final_max_temperature_change = view.convergence_tolerance / 2.0f;
        r.identity = make_identity(NativeBackend::embree, NativeWorkflow::photosynthesis_process_dynamic,
                                   executors::embree_photosynthesis_process_dynamic);
        return r;
    }

    backend::EnergyBalanceProcessResult execute_energy_balance_process(
        const backend::EnergyBalanceProcessRequestView& view) {
        backend::validate_energy_balance_request(view);
        const std::size_t n = static_cast<std::size_t>(view.n_elements);
        backend::EnergyBalanceProcessResult r;
        r.temperature = copy_of(view.initial_temperature);
        r.emitted_longwave = copy_of(view.emissivity);
        r.ground_heat = copy_of(view.ground_heat);
        for (std::vector<float>* values :
             {&r.absorbed_shortwave_top, &r.absorbed_shortwave_bottom, &r.absorbed_shortwave, &r.absorbed_longwave_top,
              &r.absorbed_longwave_bottom, &r.absorbed_longwave, &r.net_radiation, &r.sensible_heat, &r.latent_heat}) {
            values->assign(n, 0.0f);
        }
        r.active_mask = copy_of(view.active);
        r.element_converged.assign(n, 0);
        for (std::int32_t k = 0; k < view.max_iterations; ++k) {
            r.history.push_back(1.0f / static_cast<float>(1 << k));
        }
        r.iterations = view.max_iterations;
        r.final_max_temperature_change = r.history.empty() ? 0.0f : r.history.back();
        r.identity = make_identity(NativeBackend::embree, NativeWorkflow::energy_balance_process,
                                   executors::embree_energy_balance_process);
        return r;
    }
};

// The element arrays and scalars of a parsed energy-balance request.
py::dict energy_balance_view(const py::dict& request) {
    const ParsedEnergyBalanceRequest parsed(request);
    const backend::EnergyBalanceProcessRequestView& v = parsed.view();
    py::dict out;
    out["n_elements"] = v.n_elements;
    out["active"] = uint8_vector_to_array(copy_of(v.active));
    out["initial_temperature"] = float_vector_to_array(copy_of(v.initial_temperature));
    out["emissivity"] = float_vector_to_array(copy_of(v.emissivity));
    out["sidedness"] = float_vector_to_array(copy_of(v.sidedness));
    out["sensible_derivative"] = float_vector_to_array(copy_of(v.sensible_derivative));
    out["latent_coefficient"] = float_vector_to_array(copy_of(v.latent_coefficient));
    out["ground_heat"] = float_vector_to_array(copy_of(v.ground_heat));
    out["sw_albedo"] = float_vector_to_array(copy_of(v.sw_albedo));
    out["precomputed_shortwave"] = v.precomputed_shortwave;
    out["sun_dir"] = py::make_tuple(v.sun_dir_x, v.sun_dir_y, v.sun_dir_z);
    out["n_samples"] = v.n_samples;
    out["newton_max_iterations"] = v.newton_max_iterations;
    return out;
}

// The element energy balance of a parsed energy-balance request at the given
// temperatures and absorbed totals.
py::dict energy_balance_elements(const py::dict& request, const std::vector<float>& temperatures,
                                 const std::vector<float>& absorbed_shortwave,
                                 const std::vector<float>& absorbed_longwave, bool solve) {
    const ParsedEnergyBalanceRequest parsed(request);
    backend::validate_energy_balance_request(parsed.view());
    physiology::EnergyBalanceElementResult r = physiology::run_energy_balance_elements(
        parsed.view(), temperatures, absorbed_shortwave, absorbed_longwave, solve);
    py::dict out;
    out["temperature"] = adopt_vector_as_array(std::move(r.temperature));
    out["net_radiation"] = adopt_vector_as_array(std::move(r.net_radiation));
    out["sensible_heat"] = adopt_vector_as_array(std::move(r.sensible_heat));
    out["latent_heat"] = adopt_vector_as_array(std::move(r.latent_heat));
    out["emitted_longwave"] = adopt_vector_as_array(std::move(r.emitted_longwave));
    out["converged"] = adopt_vector_as_array(std::move(r.converged));
    return out;
}

// Best wall times of repeated element solves of one parsed request, without
// the parsing and validation around them: (the parallel region alone, writing
// into sized vectors; the whole call, which also allocates the six vectors).
py::tuple energy_balance_elements_seconds(const py::dict& request, const std::vector<float>& temperatures,
                                          const std::vector<float>& absorbed_shortwave,
                                          const std::vector<float>& absorbed_longwave, int repeats) {
    const ParsedEnergyBalanceRequest parsed(request);
    backend::validate_energy_balance_request(parsed.view());
    using Clock = std::chrono::steady_clock;
    const auto seconds_since = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    physiology::EnergyBalanceElementResult sized = physiology::run_energy_balance_elements(
        parsed.view(), temperatures, absorbed_shortwave, absorbed_longwave, false);
    double region = std::numeric_limits<double>::infinity();
    double call = region;
    for (int k = 0; k < repeats; ++k) {
        Clock::time_point start = Clock::now();
        physiology::solve_energy_balance_elements(parsed.view(), temperatures, absorbed_shortwave, absorbed_longwave,
                                                  true, sized, parsed.view().n_elements);
        region = std::min(region, seconds_since(start));
        start = Clock::now();
        const physiology::EnergyBalanceElementResult r = physiology::run_energy_balance_elements(
            parsed.view(), temperatures, absorbed_shortwave, absorbed_longwave, true);
        call = std::min(call, seconds_since(start));
    }
    return py::make_tuple(region, call);
}

physiology::LeafParameters leaf_parameters(float vcmax25, float jmax25, float rd25, float slope, float intercept) {
    return physiology::LeafParameters{vcmax25, jmax25, rd25, slope, intercept};
}

}  // namespace

void register_leaf_process_hooks(py::module_& m) {
    // Binding bodies of the coupled workflows over an echoing manager.
    m.def("execute_photosynthesis_process_dynamic_echo", [](const py::dict& request) {
        EchoCoupledManager manager;
        return py_execute_photosynthesis_process_dynamic(manager, request);
    });
    m.def("execute_energy_balance_process_echo", [](const py::dict& request) {
        EchoCoupledManager manager;
        return py_execute_energy_balance_process(manager, request);
    });
    m.def("energy_balance_view", &energy_balance_view);
    m.def("energy_balance_elements", &energy_balance_elements, py::arg("request"), py::arg("temperatures"),
          py::arg("absorbed_shortwave"), py::arg("absorbed_longwave"), py::arg("solve") = true);
    m.def("energy_balance_elements_seconds", &energy_balance_elements_seconds);

    // Leaf physiology model.
    m.def("temperature_response", [](float t, float vcmax25, float jmax25, float rd25) {
        const physiology::TemperatureResponse r =
            physiology::temperature_response(t, leaf_parameters(vcmax25, jmax25, rd25, 0.0f, 0.0f));
        py::dict out;
        out["vcmax"] = r.vcmax;
        out["jmax"] = r.jmax;
        out["rd"] = r.rd;
        out["km"] = r.km;
        out["gamma_star"] = r.gamma_star;
        return out;
    });
    m.def("electron_transport", &physiology::electron_transport);
    m.def("solve_leaf_photosynthesis",
          [](float t, float apar, float ca, float humidity, float vcmax25, float jmax25, float rd25, float slope,
             float intercept, int max_iterations, float tolerance) {
              const physiology::LeafPhotosynthesis r = physiology::solve_leaf_photosynthesis(
                  t, apar, ca, humidity, leaf_parameters(vcmax25, jmax25, rd25, slope, intercept), max_iterations,
                  tolerance);
              return py::make_tuple(r.an, r.gs, r.ci, r.converged);
          },
          py::arg("t"), py::arg("apar"), py::arg("ca"), py::arg("humidity"), py::arg("vcmax25"), py::arg("jmax25"),
          py::arg("rd25"), py::arg("slope"), py::arg("intercept"), py::arg("max_iterations"), py::arg("tolerance"));
    m.def("fluorescence_yield", &physiology::fluorescence_yield);
    m.def("coupling_change_settled", &physiology::coupling_change_settled);

    // Team size of the next parallel regions, so a benchmark can compare team sizes in one process.
    m.def("set_openmp_threads", [](int threads) { omp_set_num_threads(threads); });
    m.def("openmp_max_threads", [] { return omp_get_max_threads(); });

    // SIF source binning.
    m.def("sif_axis_cell", &embree::sif_axis_cell);
    m.def("sif_orientation_bin", &embree::sif_orientation_bin);
}

namespace {
const bool registered = vora::testing::add_hook_registration(&register_leaf_process_hooks);
}  // namespace
