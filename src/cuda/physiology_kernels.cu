#include "cuda/physiology_kernels.h"

#include <stdexcept>
#include <vector>

#include "core/native_execution_identity.h"
#include "cuda/kernel_launch.h"
#include "process/photosynthesis_static_element.h"
#include "process/photosynthesis_static_elements.h"
#include "process/physiology_element.h"

namespace vora::cuda {

using physiology::DevicePhotosynthesisProcessRequest;
using physiology::DevicePhysiologyRequest;
using physiology::PhotosynthesisElementOutputs;

__global__ void solve_physiology_kernel(DevicePhysiologyRequest request, float* an, float* gs, float* ci,
                                        float* phi_f, unsigned char* converged, float* temperature,
                                        float* net_radiation, float* sensible_heat, float* latent_heat) {
    const std::int64_t i = global_thread_index();
    if (i >= request.n_elements) {
        return;
    }
    const physiology::PhysiologyElementOutputs out = physiology::solve_physiology_element(request, i);
    an[i] = out.an;
    gs[i] = out.gs;
    ci[i] = out.ci;
    phi_f[i] = out.phi_f;
    converged[i] = out.converged ? 1 : 0;
    temperature[i] = out.temperature;
    net_radiation[i] = out.net_radiation;
    sensible_heat[i] = out.sensible_heat;
    latent_heat[i] = out.latent_heat;
}

__global__ void execute_photosynthesis_process_static_kernel(DevicePhotosynthesisProcessRequest request,
                                                             PhotosynthesisElementOutputs* outputs) {
    const std::int64_t i = global_thread_index();
    if (i >= request.n_elements) {
        return;
    }
    outputs[i] = physiology::solve_photosynthesis_static_element(request, i);
}

namespace {

enum Slot : std::size_t {
    apar_slot = 0,
    temperature_slot = 1,
    first_constant_slot = 2,   // co2 .. quantum_yield
    an_slot = 10,
    absorbed_shortwave_slot = 14,
    absorbed_longwave_slot = 15,
    first_environment_slot = 16,  // air_temperature .. stomata_sides
    temperature_out_slot = 24,
};

void check_shape(const backend::PhysiologyRequestView& view, std::int64_t elements, std::int64_t values) {
    if (view.n_elements < 1) {
        throw std::invalid_argument("n_elements must be positive");
    }
    if (view.n_elements != elements) {
        throw std::invalid_argument("physiology workspace shape does not match request");
    }
    if (view.n_bands < 1) {
        throw std::invalid_argument("n_bands must be positive");
    }
    if (std::int64_t(view.n_elements) * view.n_bands != values) {
        throw std::invalid_argument("physiology workspace shape does not match request");
    }
}

}  // namespace

PhysiologyDeviceWorkspace::PhysiologyDeviceWorkspace(std::int64_t elements, std::int64_t values)
    : element_count(elements), value_count(values), converged(static_cast<std::size_t>(elements)) {
    arrays[apar_slot] = std::make_unique<DeviceArray<float>>(static_cast<std::size_t>(values));
    for (std::size_t s = 1; s < slot_count; ++s) {
        arrays[s] = std::make_unique<DeviceArray<float>>(static_cast<std::size_t>(elements));
    }
}

backend::PhysiologyResult PhysiologyDeviceWorkspace::execute(const backend::PhysiologyRequestView& view) {
    backend::validate_physiology_request(view);
    check_shape(view, element_count, value_count);
    arrays[apar_slot]->upload(view.apar.data);
    arrays[temperature_slot]->upload(view.temperature.data);

    const bool energy = view.dynamic_energy_balance;
    // Without the energy balance every energy input is zero.
    const auto fill = [&](std::size_t s, const float* values) {
        if (energy) {
            arrays[s]->upload(values);
        } else {
            check_cuda(cudaMemset(arrays[s]->data, 0, arrays[s]->count * sizeof(float)), "cudaMemcpy H2D");
        }
    };
    if (!initialized) {
        const RequestSpan<float>* constants[] = {&view.co2,     &view.relative_humidity, &view.vcmax25,
                                                 &view.jmax25,  &view.rd25,              &view.ball_berry_slope,
                                                 &view.ball_berry_intercept, &view.quantum_yield};
        for (std::size_t k = 0; k < 8; ++k) {
            arrays[first_constant_slot + k]->upload(constants[k]->data);
        }
        const RequestSpan<float>* environment[] = {&view.air_temperature, &view.vapor_pressure, &view.pressure,
                                                   &view.wind,            &view.emissivity,     &view.sidedness,
                                                   &view.leaf_width,      &view.stomata_sides};
        for (std::size_t k = 0; k < 8; ++k) {
            fill(first_environment_slot + k, environment[k]->data);
        }
        initialized = true;
        energy_balance_mode = energy;
    } else if (energy != energy_balance_mode) {
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    fill(absorbed_shortwave_slot, view.absorbed_shortwave.data);
    fill(absorbed_longwave_slot, view.absorbed_longwave.data);

    const auto slot = [&](std::size_t s) { return arrays[s]->data; };
    const DevicePhysiologyRequest request{view.n_elements,
                                          view.n_bands,
                                          slot(0),
                                          slot(1),
                                          slot(2),
                                          slot(3),
                                          slot(4),
                                          slot(5),
                                          slot(6),
                                          slot(7),
                                          slot(8),
                                          slot(9),
                                          energy ? 1u : 0u,
                                          view.solve_leaf_temperature ? 1u : 0u,
                                          slot(14),
                                          slot(15),
                                          slot(16),
                                          slot(17),
                                          slot(18),
                                          slot(19),
                                          slot(20),
                                          slot(21),
                                          slot(22),
                                          slot(23),
                                          view.max_iterations,
                                          view.tolerance};
    clear_stale_error();
    VORA_LAUNCH(solve_physiology_kernel, element_grid(view.n_elements), dim3(element_block_size), request,
                slot(10), slot(11), slot(12), slot(13), converged.data, slot(24), slot(25), slot(26), slot(27));
    finish_launch("solve_physiology_kernel launch", "solve_physiology_kernel execution");

    backend::PhysiologyResult result;
    converged.download(result.converged);
    if (energy) {
        arrays[temperature_out_slot]->download(result.temperature);
    }
    if (view.download) {
        arrays[an_slot]->download(result.an);
        arrays[an_slot + 1]->download(result.gs);
        arrays[an_slot + 2]->download(result.ci);
        arrays[an_slot + 3]->download(result.phi_f);
        if (energy) {
            arrays[temperature_out_slot + 1]->download(result.net_radiation);
            arrays[temperature_out_slot + 2]->download(result.sensible_heat);
            arrays[temperature_out_slot + 3]->download(result.latent_heat);
        }
    }
    result.identity = make_identity(NativeBackend::optix, NativeWorkflow::physiology_solver,
                                    executors::optix_physiology_solver);
    return result;
}

backend::PhysiologyResult solve_physiology_cuda(const backend::PhysiologyRequestView& view) {
    backend::validate_physiology_request(view);  // also refuses empty dimensions
    PhysiologyDeviceWorkspace workspace(view.n_elements, std::int64_t(view.n_elements) * view.n_bands);
    return workspace.execute(view);
}

backend::PhotosynthesisProcessResult execute_photosynthesis_process_static_cuda(
    const backend::PhotosynthesisProcessRequestView& view) {
    backend::validate_photosynthesis_static_request(view);  // also refuses empty dimensions
    const std::size_t n = static_cast<std::size_t>(view.n_elements);
    const std::size_t values = n * static_cast<std::size_t>(view.n_bands);
    const std::size_t m = static_cast<std::size_t>(view.n_materials);

    DeviceArray<float> absorbed_top(values), absorbed_bottom(values), absorbed_direct(values);
    DeviceArray<float> wavelengths(static_cast<std::size_t>(view.n_bands)), sunlit_fraction(n);
    DeviceArray<std::int32_t> material_ids(n);
    DeviceArray<std::uint8_t> material_active(m), material_fluorescent(m);
    DeviceArray<float> temperature_sunlit(n), temperature_shaded(n);
    DeviceArray<float> vcmax25(m), jmax25(m), rd25(m), slope(m), intercept(m), quantum_yield(m);
    DeviceArray<PhotosynthesisElementOutputs> outputs(n);

    absorbed_top.upload(view.absorbed_top.data);
    absorbed_bottom.upload(view.absorbed_bottom.data);
    absorbed_direct.upload(view.absorbed_direct.data);
    wavelengths.upload(view.wavelengths.data);
    sunlit_fraction.upload(view.sunlit_fraction.data);
    material_ids.upload(view.material_ids.data);
    material_active.upload(view.material_active.data);
    material_fluorescent.upload(view.material_fluorescent.data);
    temperature_sunlit.upload(view.element_temperature.data);
    temperature_shaded.upload(view.element_temperature_shaded.data);
    vcmax25.upload(view.vcmax25.data);
    jmax25.upload(view.jmax25.data);
    rd25.upload(view.rd25.data);
    slope.upload(view.ball_berry_slope.data);
    intercept.upload(view.ball_berry_intercept.data);
    quantum_yield.upload(view.quantum_yield.data);

    const DevicePhotosynthesisProcessRequest request{
        view.n_elements,      view.n_bands,          absorbed_top.data,         absorbed_bottom.data,
        absorbed_direct.data, wavelengths.data,      sunlit_fraction.data,      material_ids.data,
        material_active.data, material_fluorescent.data, temperature_sunlit.data, temperature_shaded.data,
        vcmax25.data,         jmax25.data,           rd25.data,                 slope.data,
        intercept.data,       quantum_yield.data,    view.co2,                  view.relative_humidity,
        view.max_iterations,  view.tolerance};
    clear_stale_error();
    VORA_LAUNCH(execute_photosynthesis_process_static_kernel, element_grid(view.n_elements),
                dim3(element_block_size), request, outputs.data);
    finish_launch("execute_photosynthesis_process_static kernel launch",
                  "execute_photosynthesis_process_static kernel execution");

    std::vector<PhotosynthesisElementOutputs> records(n);
    outputs.download(records.data());
    backend::PhotosynthesisProcessResult result;
    physiology::size_photosynthesis_result(result, n);
    for (std::size_t i = 0; i < n; ++i) {
        physiology::unpack_photosynthesis_outputs(records[i], result, i);
    }
    result.identity = make_identity(NativeBackend::optix, NativeWorkflow::photosynthesis_process_static,
                                    executors::optix_photosynthesis_process_static);
    return result;
}

}  // namespace vora::cuda
