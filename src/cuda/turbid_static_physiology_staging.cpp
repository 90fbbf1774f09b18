#include <stdexcept>
#include <string>

#include "cuda/turbid_physiology.h"
#include "cuda/turbid_process_staging.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/resident_turbid_domains.h"

namespace vora::optix {

void require_turbid_process_scene(const SceneManager& scene, const char* process) {
    const std::string name = std::string("OptiX Turbid ") + process;
    if (!scene.is_built() || scene.num_optical_turbid_media() < 1) {
        throw std::runtime_error(name + " requires a built optical scene. No fallback was performed.");
    }
    if (scene.get_scene_data().lookup_instance_count != scene.num_instances()) {
        throw std::runtime_error(name +
                                 " requires resident instance lookup tables prepared by the process scene build. No "
                                 "fallback was performed.");
    }
}

StagedTurbidStaticPhysiology stage_turbid_static_physiology(Simulator&, SceneManager& scene,
                                                            const TurbidDomainStorage::Resident& resident,
                                                            const backend::OwnedTurbidStaticPhysiologyRequest& request,
                                                            const turbid::TurbidStateToken& radiation_token) {
    require_turbid_process_scene(scene, "static physiology");
    request.validate(backend::turbid_descriptor(resident));
    if (radiation_token.stage != static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::radiation)) {
        throw std::invalid_argument("OptiX StaticPhysiology requires a compatible radiation token");
    }
    const backend::ResidentTurbidDomains domains(scene.turbid_domains());
    scene.turbid_states().resolve(radiation_token, domains);
    const TurbidStateDeviceView source = scene.turbid_state_device_view(radiation_token);
    if (source.d_state_soa == 0 || source.d_convergence == 0) {
        throw std::runtime_error(
            "OptiX StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    }
    const TurbidDomainDeviceView domain = scene.turbid_domain_device_view(resident.domain_id);

    StagedTurbidStaticPhysiology staged;
    staged.states = scene.turbid_states();
    staged.token = staged.states.build_device_static_physiology(resident.domain_id, domains,
                                                                request.workflow_revision, radiation_token);
    const std::uint64_t n = resident.sampling.samples.size();
    allocate_staged_state(staged, n, "state allocation", "convergence allocation", "state clear");
    staged.groups = backend::assemble_turbid_static_physiology_optix(
        source.d_state_soa, source.d_convergence, domain.d_owner_offsets, radiation_token, domain.sample_count,
        domain.owner_count, request.owners.data, request.co2.data, request.relative_humidity.data,
        request.max_iterations, request.tolerance, reinterpret_cast<std::uint64_t>(staged.device_state),
        reinterpret_cast<std::uint64_t>(staged.device_convergence),
        {backend::TurbidStateField::an, backend::TurbidStateField::gs, backend::TurbidStateField::ci,
         backend::TurbidStateField::phi_f});
    name_turbid_groups(staged.groups, resident);
    return staged;
}

}  // namespace vora::optix
