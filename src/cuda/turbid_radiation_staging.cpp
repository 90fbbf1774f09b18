/*
 * Runs the radiation-field process of a committed turbid domain in two forms that share
 * request_params for bands, ray budgets, sun and sky. The staged form checks the scene and
 * request, builds per-owner transport tables and runs reverse leaf transport on the device over
 * the domain's resident samples. It then allocates new state, convergence and spectrum buffers and
 * has the device assembler fill them, returning them in a StagedTurbidRadiation that a later
 * commit hands to the manager. The host form prepares per-sample transport inputs, downloads the
 * transport results into host vectors and assembles a TurbidStateSoA.
 */
#include "cuda/turbid_radiation_staging.h"

#include <stdexcept>
#include <vector>

#include "cuda/turbid_process_staging.h"
#include "cuda/turbid_state.h"
#include "process/request_checks.h"
#include "turbid/process/turbid_radiation_owners.h"
#include "turbid/process/turbid_radiation_transport.h"
#include "turbid/state/resident_turbid_domains.h"

namespace vora::optix {
namespace {

// The largest int32 value: active_count and the other launch counts are int32, so an expanded
// count above this would not survive the cast.
constexpr std::uint64_t device_index_limit = 2147483647ull;

// The transport fields both forms share: bands, budgets, sun and sky.
Simulator::TurbidLeafRRTParams request_params(const backend::OwnedTurbidRadiationRequest& request,
                                              const std::vector<float>& sky) {
    // The params keep pointers, not copies: sky and the request's irradiance span must stay alive
    // until the transport launch has run.
    Simulator::TurbidLeafRRTParams params;
    params.n_bands = static_cast<std::int32_t>(request.band_count);
    params.rays_per_sample = static_cast<std::int32_t>(request.rays_per_sample);
    params.max_depth = static_cast<std::int32_t>(request.max_depth);
    params.seed = request.seed;
    params.sun_dir = request.sun_direction;
    params.sun_irradiance = request.direct_irradiance.data;
    params.sky_diffuse_radiance = sky.data();
    return params;
}

// On failure check_turbid_staging_cuda throws before the assignment, so the field keeps its
// previous value (nullptr in a fresh staged record).
template <typename T>
void allocate(T*& pointer, std::uint64_t bytes, const char* label) {
    void* allocated = nullptr;
    check_turbid_staging_cuda(cudaMalloc(&allocated, bytes), label);
    pointer = static_cast<T*>(allocated);
}

// Copies the span's count elements into an owned vector, the form the assemblers and state
// builders take.
template <typename T>
std::vector<T> copied(const RequestSpan<T>& span) {
    return std::vector<T>(span.data, span.data + span.count);
}

// Device pointers cross into the backend functions as 64-bit integer handles.
std::uint64_t address(const void* pointer) { return reinterpret_cast<std::uint64_t>(pointer); }

}  // namespace

StagedTurbidRadiation stage_turbid_radiation_field(Simulator& simulator, SceneManager& scene,
                                                   const TurbidDomainStorage::Resident& resident,
                                                   const backend::OwnedTurbidRadiationRequest& request) {
    require_turbid_process_scene(scene, "radiation");
    const TurbidDomainDeviceView view = scene.turbid_domain_device_view(resident.domain_id);
    // Builds per-owner transport medium and instance ids, active-media tables, sky radiance and
    // medium optics; the scene's optical medium count bounds the ids.
    const backend::TurbidRadiationOwnerTransport transport = backend::prepare_turbid_radiation_owners(
        resident, request, static_cast<std::uint64_t>(scene.num_optical_turbid_media()));
    backend::check_turbid_radiation_scene_bands(request, scene.num_bands(), scene.materials(),
                                                scene.material_medium_ids(), scene.spectral_value_count());
    // Checked here because use_resident_owners narrows this count to int32 without a check.
    if (transport.expanded_active_media > device_index_limit) {
        throw std::overflow_error("OptiX radiation expanded active media exceeds device index");
    }
    Simulator::TurbidLeafRRTParams params = request_params(request, transport.sky_radiance);
    use_resident_owners(params, view, transport.owner_transport_medium_ids, transport.owner_transport_instance_ids,
                        transport.active_media_offsets, transport.active_medium_ids, transport.active_instance_ids,
                        transport.expanded_active_media);
    params.n_samples = static_cast<std::int32_t>(view.sample_count);
    params.medium_reflectance = transport.medium_reflectance.data();
    params.medium_back_reflectance = transport.medium_back_reflectance.data();
    params.medium_transmittance = transport.medium_transmittance.data();
    // The leaf outputs (top, bottom, direct and sunlit probability) stay in device memory and are
    // read by the assembler below.
    const Simulator::TurbidLeafRRTDeviceResult leaf = simulator.run_turbid_leaf_rrt_device(scene, params);

    StagedTurbidRadiation staged;
    // The staged record works on its own storage object, so the manager's committed tables stay
    // unchanged until commit_turbid_radiation_field.
    staged.states = scene.turbid_states();
    const backend::ResidentTurbidDomains domains(scene.turbid_domains());
    const std::vector<float> wavelengths = copied(request.wavelengths);
    staged.token = staged.states.build_device_radiation(resident.domain_id, domains, request.workflow_revision,
                                                        wavelengths, copied(request.band_widths));
    staged.band_count = static_cast<std::uint32_t>(request.band_count);
    const std::uint64_t n = resident.sampling.samples.size();
    // checked_product rejects an overflowing samples × bands count; e.g. 1000 samples and 8 bands
    // give 8000 elements, 32000 bytes per spectrum.
    const std::uint64_t elements = checked_product({n, request.band_count}, "OptiX resident radiation spectrum");
    // 120 bytes per sample is 30 float planes of 4 bytes; convergence is one 4-byte word per
    // sample.
    allocate(staged.device_state, 120 * n, "state allocation");
    allocate(staged.device_convergence, 4 * n, "convergence allocation");
    allocate(staged.device_direct_spectrum, 4 * elements, "direct-spectrum allocation");
    allocate(staged.device_diffuse_spectrum, 4 * elements, "diffuse-spectrum allocation");
    // The state table starts zeroed before the assembler writes it.
    check_turbid_staging_cuda(cudaMemset(staged.device_state, 0, 120 * n), "state clear");
    // Fills the state, convergence and direct and diffuse spectra from the leaf outputs and the
    // request's optics, and returns one group result per owner.
    staged.groups = backend::assemble_turbid_radiation_state_optix(
        address(leaf.top), address(leaf.bottom), address(leaf.direct_top), address(leaf.direct_bottom),
        address(leaf.sunlit_probability), view.d_samples, view.d_owner_offsets, address(staged.device_state),
        address(staged.device_convergence), address(staged.device_direct_spectrum),
        address(staged.device_diffuse_spectrum), view.sample_count, view.owner_count, staged.band_count, wavelengths,
        copied(request.reflectance), copied(request.back_reflectance), copied(request.transmittance));
    // Gives the owner-ordered groups the identities of the resident domain's owners.
    name_turbid_groups(staged.groups, resident);
    return staged;
}

TurbidStateSoA execute_turbid_radiation_field(Simulator& simulator, SceneManager& scene,
                                              const TurbidDomainStorage::Resident& resident,
                                              const backend::OwnedTurbidRadiationRequest& request) {
    require_turbid_process_scene(scene, "radiation");
    // Unlike the staged form, the inputs here are per-sample host arrays of positions, normals and
    // medium and instance ids.
    const backend::TurbidRadiationTransportInput t = backend::prepare_turbid_radiation_transport(
        resident, request, static_cast<std::uint64_t>(scene.num_optical_turbid_media()));
    backend::check_turbid_radiation_scene_bands(request, scene.num_bands(), scene.materials(),
                                                scene.material_medium_ids(), scene.spectral_value_count());
    const std::uint64_t n = resident.sampling.samples.size();
    Simulator::TurbidLeafRRTParams params = request_params(request, t.sky_radiance);
    params.positions = t.positions.data();
    params.normals = t.normals.data();
    params.medium_ids = t.medium_ids.data();
    params.instance_ids = t.instance_ids.data();
    params.active_medium_offsets = t.active_offsets.data();
    params.active_medium_ids = t.active_medium_ids.data();
    params.active_instance_ids = t.active_instance_ids.data();
    params.active_count = static_cast<std::int32_t>(t.active_medium_ids.size());
    params.n_samples = static_cast<std::int32_t>(n);
    params.medium_reflectance = t.reflectance.data();
    params.medium_back_reflectance = t.back_reflectance.data();
    params.medium_transmittance = t.transmittance.data();
    std::vector<float> top, bottom, direct_top, direct_bottom, sunlit;
    // Fills the five host vectors; the view below borrows their data, so they must outlive the
    // assemble call.
    simulator.run_turbid_leaf_rrt(scene, params, top, bottom, direct_top, direct_bottom, sunlit);
    const backend::TurbidLeafRRTNativeResultView view{top.data(), bottom.data(), direct_top.data(),
                                                      direct_bottom.data(), sunlit.data(), n, request.band_count};
    return backend::assemble_turbid_radiation_state(resident, request, view);
}

}  // namespace vora::optix
