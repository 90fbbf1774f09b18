/*
 * Manages ownership of staged turbid records: each record owns its device buffers until a commit
 * or destruction. Move construction takes the device pointers and the host part, then releases the
 * source so only one record frees the buffers. Commits pass the buffer addresses to the scene
 * manager first and release only after it returns, so a throwing commit leaves the record owning,
 * and later freeing, its buffers.
 */
#include "cuda/turbid_staged_results.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "optix/gpu_call_checks.h"

namespace vora::optix {
namespace {

std::uint64_t address(const void* pointer) { return reinterpret_cast<std::uint64_t>(pointer); }

// Moves the host part of a staged record; the source keeps an empty storage.
template <typename Record>
void move_host_part(Record& to, Record& from) {
    to.states = std::move(from.states);
    from.states.states.clear();
    from.states.domains.clear();
    to.token = from.token;
    to.groups = std::move(from.groups);
}

}  // namespace

void check_turbid_staging_cuda(cudaError_t result, const char* label) {
    if (result != cudaSuccess) {
        throw std::runtime_error(std::string("OptiX resident Turbid radiation: ") + label + " failed: " +
                                 cudaGetErrorString(result));
    }
}

StagedTurbidRadiation::~StagedTurbidRadiation() {
    free_device(device_state);
    free_device(device_convergence);
    free_device(device_direct_spectrum);
    free_device(device_diffuse_spectrum);
}

// Pointers are copied, then the source forgets them; its destructor then frees nothing that this
// record owns.
StagedTurbidRadiation::StagedTurbidRadiation(StagedTurbidRadiation&& other) noexcept
    : device_state(other.device_state),
      device_convergence(other.device_convergence),
      device_direct_spectrum(other.device_direct_spectrum),
      device_diffuse_spectrum(other.device_diffuse_spectrum),
      band_count(other.band_count) {
    move_host_part(*this, other);
    other.release_to_manager();
}

StagedTurbidRadiation& StagedTurbidRadiation::operator=(StagedTurbidRadiation&& other) noexcept {
    // The self check matters: destroying first would free buffers that the placement-new move
    // would then read back.
    if (this != &other) {
        this->~StagedTurbidRadiation();
        new (this) StagedTurbidRadiation(std::move(other));
    }
    return *this;
}

void StagedTurbidRadiation::release_to_manager() {
    device_state = nullptr;
    device_convergence = nullptr;
    device_direct_spectrum = nullptr;
    device_diffuse_spectrum = nullptr;
}

template <std::uint8_t Stage>
StagedTurbidComponentState<Stage>::~StagedTurbidComponentState() {
    free_device(device_state);
    free_device(device_convergence);
}

template <std::uint8_t Stage>
StagedTurbidComponentState<Stage>::StagedTurbidComponentState(StagedTurbidComponentState&& other) noexcept
    : device_state(other.device_state), device_convergence(other.device_convergence) {
    move_host_part(*this, other);
    other.release_to_manager();
}

template <std::uint8_t Stage>
StagedTurbidComponentState<Stage>& StagedTurbidComponentState<Stage>::operator=(
    StagedTurbidComponentState&& other) noexcept {
    if (this != &other) {
        this->~StagedTurbidComponentState();
        new (this) StagedTurbidComponentState(std::move(other));
    }
    return *this;
}

template <std::uint8_t Stage>
void StagedTurbidComponentState<Stage>::release_to_manager() {
    device_state = nullptr;
    device_convergence = nullptr;
}

// Explicit instantiations for the two stages, needed because the member templates are defined only
// in this file.
template struct StagedTurbidComponentState<2>;
template struct StagedTurbidComponentState<3>;

void commit_turbid_radiation_field(SceneManager& scene, StagedTurbidRadiation&& staged) {
    // release_to_manager runs only after the manager call returns.
    scene.commit_device_turbid_radiation_state(std::move(staged.states), staged.token, address(staged.device_state),
                                               address(staged.device_convergence),
                                               address(staged.device_direct_spectrum),
                                               address(staged.device_diffuse_spectrum), staged.band_count);
    staged.release_to_manager();
}

namespace {

template <std::uint8_t Stage>
void commit_component_state(SceneManager& scene, StagedTurbidComponentState<Stage>& staged) {
    // Both component stages use the manager's static-physiology commit, which takes the two
    // buffers.
    scene.commit_device_turbid_static_physiology_state(std::move(staged.states), staged.token,
                                                       address(staged.device_state),
                                                       address(staged.device_convergence));
    staged.release_to_manager();
}

}  // namespace

void commit_turbid_static_physiology(SceneManager& scene, StagedTurbidStaticPhysiology&& staged) {
    commit_component_state(scene, staged);
}

void commit_turbid_energy_balance(SceneManager& scene, StagedTurbidEnergyBalance&& staged) {
    commit_component_state(scene, staged);
}

}  // namespace vora::optix
