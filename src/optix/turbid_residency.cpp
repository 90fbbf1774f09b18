// The OptiX manager's turbid residency: the atomic commits on the shared
// commit bodies, the device views the turbid kernels receive, the device
// aggregation and the residency diagnostics.

#include <memory>
#include <stdexcept>

#include "cuda/turbid_state.h"
#include "optix/gpu_call_checks.h"
#include "optix/scene_manager.h"
#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_commit_faults.h"
#include "turbid/state/turbid_resident_commits.h"
#include "turbid/state/turbid_state_aggregation.h"

namespace vora {
namespace {

// Adapter handed to the shared commit functions, which reach the device only through its three
// members: fail_if at each stage, allocate to create a buffer, and upload to fill one.
struct OptixTurbidDevice {
    using Buffer = TurbidDeviceBuffer;
    static constexpr const char* name = "OptiX";
    static constexpr const char* lost_state_prefix = "";

    // The manager whose armed failure stage fail_if consults; each adapter is built on the stack
    // for one call and must not outlive it.
    SceneManager& manager;

    void fail_if(const char* stage) { manager.fail_turbid_commit_if(stage); }
    std::shared_ptr<Buffer> allocate(std::uint64_t bytes, const char* label) {
        return std::make_shared<Buffer>(bytes, label);
    }
    void upload(Buffer& buffer, const void* data, std::uint64_t bytes, const char* label) {
        check_cuda_call(cudaMemcpy(buffer.data(), data, bytes, cudaMemcpyHostToDevice), label);
    }
};

// A caller's allocation, not yet owned by the table; none for address 0.
std::shared_ptr<TurbidDeviceBuffer> offered(std::uint64_t address) {
    return address == 0 ? nullptr : std::make_shared<TurbidDeviceBuffer>(address);
}

constexpr const char* no_domain_buffers = "Resident OptiX TurbidDomain has no device buffers. No fallback was performed.";

}  // namespace

// Passes the stage armed in turbid_commit_failure_stage and the stage the commit has reached to
// the shared fault helper, under the backend name OptiX; the commits reach this through
// OptixTurbidDevice::fail_if.
void SceneManager::fail_turbid_commit_if(const char* stage) {
    fail_armed_turbid_commit(turbid_commit_failure_stage, stage, "OptiX");
}

// Drops every entry of the field, state and domain tables while leaving the state counters as they
// are; a buffer still held by another shared_ptr stays alive.
void SceneManager::release_turbid_tables() {
    turbid_tables_.turbid_field_buffers.clear();
    turbid_tables_.turbid_state_buffers.clear();
    turbid_tables_.turbid_domain_buffers.clear();
}

void SceneManager::commit_turbid_domains(TurbidDomainStorage&& storage, const std::vector<std::uint64_t>& domain_ids) {
    OptixTurbidDevice device{*this};
    vora::commit_turbid_domains(device, {turbid_domains_, turbid_states_, turbid_fields_, turbid_tables_},
                                std::move(storage), domain_ids);
}

void SceneManager::commit_turbid_states(TurbidStateStorage&& storage) {
    OptixTurbidDevice device{*this};
    vora::commit_turbid_states(device, {turbid_domains_, turbid_states_, turbid_fields_, turbid_tables_},
                               std::move(storage));
}

// Wraps the four caller addresses (0 gives an empty slot) and the band count as one state's
// buffers, and passes true as the last argument where the static physiology commit passes false.
void SceneManager::commit_device_turbid_radiation_state(TurbidStateStorage&& storage,
                                                        const turbid::TurbidStateToken& token, std::uint64_t state,
                                                        std::uint64_t convergence, std::uint64_t direct_spectrum,
                                                        std::uint64_t diffuse_spectrum, std::uint32_t band_count) {
    TurbidStateBuffers<TurbidDeviceBuffer> adopted;
    adopted.state_values = offered(state);
    adopted.convergence = offered(convergence);
    adopted.direct_spectrum = offered(direct_spectrum);
    adopted.diffuse_spectrum = offered(diffuse_spectrum);
    adopted.band_count = band_count;
    OptixTurbidDevice device{*this};
    commit_device_turbid_state(device, {turbid_domains_, turbid_states_, turbid_fields_, turbid_tables_},
                               std::move(storage), token, adopted, true);
    // adopt() runs only after the commit has returned, so a commit that throws leaves every
    // offered buffer un-adopted.
    for (const auto* slot : adopted.slots()) (*slot)->adopt();
}

// Same path as the radiation commit, but only the state and convergence addresses are offered, no
// band count is set, and false is passed last.
void SceneManager::commit_device_turbid_static_physiology_state(TurbidStateStorage&& storage,
                                                                const turbid::TurbidStateToken& token,
                                                                std::uint64_t state, std::uint64_t convergence) {
    TurbidStateBuffers<TurbidDeviceBuffer> adopted;
    adopted.state_values = offered(state);
    adopted.convergence = offered(convergence);
    OptixTurbidDevice device{*this};
    commit_device_turbid_state(device, {turbid_domains_, turbid_states_, turbid_fields_, turbid_tables_},
                               std::move(storage), token, adopted, false);
    adopted.state_values->adopt();
    adopted.convergence->adopt();
}

// The resident domain is looked up before the buffer table. A domain with no table entry, or with
// either its samples or owner-offset buffer empty, throws no_domain_buffers. Both counts are
// narrowed to 32 bits for the view.
TurbidDomainDeviceView SceneManager::turbid_domain_device_view(std::uint64_t domain_id) const {
    const TurbidDomainStorage::Resident& resident = turbid_domains_.resident(domain_id);
    const auto entry = turbid_tables_.turbid_domain_buffers.find(domain_id);
    if (entry == turbid_tables_.turbid_domain_buffers.end() || !entry->second.samples ||
        !entry->second.owner_offsets) {
        throw std::runtime_error(no_domain_buffers);
    }
    return {entry->second.samples->address(), entry->second.owner_offsets->address(),
            static_cast<std::uint32_t>(resident.sampling.samples.size()),
            static_cast<std::uint32_t>(resident.sampling.owners.size())};
}

// The token is resolved against the resident domains before the lookup, and its result is
// discarded. The view comes from the entry under token.state_id, where an empty slot reports
// address 0.
TurbidStateDeviceView SceneManager::turbid_state_device_view(const turbid::TurbidStateToken& token) const {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    turbid_states_.resolve(token, domains);
    const auto entry = turbid_tables_.turbid_state_buffers.find(token.state_id);
    if (entry == turbid_tables_.turbid_state_buffers.end()) {
        throw std::runtime_error("Resident TurbidState has no device buffers. No fallback was performed.");
    }
    const auto address = [](const std::shared_ptr<TurbidDeviceBuffer>& buffer) {
        return buffer ? buffer->address() : 0;
    };
    const auto& e = entry->second;
    return {address(e.state_values), address(e.convergence), address(e.direct_spectrum),
            address(e.diffuse_spectrum), e.band_count};
}

// Checks the fields first, then gathers the resident domain and its state and domain buffers, with
// one message for each kind of missing buffer. The reduction gets the value, convergence and
// owner-offset addresses plus the narrowed counts, and the groups it returns are named from the
// resident domain.
std::vector<backend::TurbidComponentAggregate> SceneManager::aggregate_turbid_state(
    const turbid::TurbidStateToken& token, const std::vector<backend::TurbidStateField>& fields) {
    backend::check_turbid_aggregation_fields(fields);
    const auto in = turbid_aggregation_inputs(
        turbid_domains_, turbid_states_, turbid_tables_, token,
        "Resident OptiX TurbidState has no device buffers. No fallback was performed.", no_domain_buffers);
    auto groups = backend::aggregate_turbid_state_optix(
        in.state.state_values->address(), in.state.convergence->address(), in.domain.owner_offsets->address(),
        static_cast<std::uint32_t>(in.resident.sampling.samples.size()),
        static_cast<std::uint32_t>(in.resident.sampling.owners.size()), fields);
    name_turbid_groups(groups, in.resident);
    // Counted only after the reduction and the naming return, so an aggregation that throws leaves
    // the counter unchanged.
    turbid_tables_.state_counters.device_reduction_count += 1;
    return groups;
}

backend::TurbidMoments SceneManager::test_turbid_weighted_reduction(const std::vector<float>& values,
                                                                    const std::vector<float>& weights) const {
    return backend::test_weighted_turbid_state_optix(values, weights);
}

TurbidResidencyDiagnostics SceneManager::turbid_residency_diagnostics() const {
    return turbid_domain_residency(turbid_tables_);
}

// Every index is checked against the state's sample count before any download, so for n = 10 the
// request {3, 10} throws without reading sample 3. Each picked value then costs one blocking
// one-float device-to-host copy.
TurbidStateSampleDiagnostics SceneManager::diagnostic_turbid_state_samples(
    const turbid::TurbidStateToken& token, const std::vector<std::uint64_t>& sample_indices,
    const std::vector<backend::TurbidStateField>& fields) const {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    const backend::OwnedTurbidState& state = turbid_states_.resolve(token, domains);
    const auto entry = turbid_tables_.turbid_state_buffers.find(token.state_id);
    if (entry == turbid_tables_.turbid_state_buffers.end() || !entry->second.state_values) {
        throw std::runtime_error("Resident OptiX TurbidState has no device buffer. No fallback was performed.");
    }
    const std::uint64_t n = state.sample_ids.size();
    for (const std::uint64_t i : sample_indices) {
        if (i >= n) throw std::out_of_range("requested Turbid state diagnostic sample index out of range");
    }
    // A device address typed as a float pointer only for offset arithmetic; element() passes table
    // + index to cudaMemcpy and never dereferences it on the host.
    const auto* table = static_cast<const float*>(entry->second.state_values->data());
    const auto element = [table](std::uint64_t index) {
        float value = 0.0f;
        check_cuda_call(cudaMemcpy(&value, table + index, sizeof(float), cudaMemcpyDeviceToHost),
                        "requested Turbid state diagnostic download");
        return value;
    };
    return pick_turbid_state_samples(n, sample_indices, fields, element);
}

}  // namespace vora
