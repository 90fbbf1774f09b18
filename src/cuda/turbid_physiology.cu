#include "cuda/turbid_physiology.h"

#include <stdexcept>

#include "cuda/device_array.h"
#include "cuda/kernel_launch.h"
#include "cuda/turbid_scratch.h"
#include "cuda/turbid_state.h"
#include "turbid/process/turbid_leaf_models.h"

namespace vora::backend {
namespace {

constexpr const char* physiology_unit = "CUDA Turbid static physiology: ";

struct DeviceStaticPhysiologyRequest {
    std::uint32_t sample_count;
    std::uint32_t owner_count;
    std::uint64_t source;
    std::uint64_t owner_offsets;
    std::uint64_t owner_parameters;
    std::uint64_t co2;
    std::uint64_t relative_humidity;
    std::int32_t max_iterations;
    float tolerance;
    std::uint64_t state;
    std::uint64_t convergence;
};

// Planes of the state table: p_sun, 14 columns of the sunlit branch from
// plane 1, 14 of the shaded branch from plane 15, then the weight.
VORA_HD inline std::uint64_t branch_plane(std::uint32_t branch, TurbidStateField f) {
    return (branch == 0 ? 1u : 15u) + static_cast<std::uint64_t>(f);
}

// Sample s: the radiation planes copied, the owner's temperatures, and the
// leaf photosynthesis of both branches when the owner is active.
__global__ void assemble_turbid_static_physiology(DeviceStaticPhysiologyRequest in) {
    const std::int64_t s = cuda::global_thread_index();
    if (s >= in.sample_count) {
        return;
    }
    const std::uint64_t n = in.sample_count;
    const auto* source = reinterpret_cast<const float*>(in.source);
    auto* state = reinterpret_cast<float*>(in.state);
    auto* convergence = reinterpret_cast<std::uint32_t*>(in.convergence);
    const std::uint32_t o = turbid_sample_owner(reinterpret_cast<const std::uint64_t*>(in.owner_offsets),
                                                in.owner_count, static_cast<std::uint64_t>(s));
    const turbid::TurbidStaticPhysiologyOwnerParameters& owner =
        reinterpret_cast<const turbid::TurbidStaticPhysiologyOwnerParameters*>(in.owner_parameters)[o];
    const auto at = [&](const float* table, std::uint64_t plane) { return table[plane * n + s]; };
    const auto put = [&](std::uint64_t plane, float value) { state[plane * n + s] = value; };
    // p_sun, the shortwave columns and APAR of both branches, the weight.
    const std::uint64_t copied[] = {0, 1, 2, 3, 4, 15, 16, 17, 18, 29};
    for (const std::uint64_t plane : copied) {
        put(plane, at(source, plane));
    }
    put(branch_plane(0, TurbidStateField::temperature), owner.temperature_sunlit);
    put(branch_plane(1, TurbidStateField::temperature), owner.temperature_shaded);
    convergence[s] = 3u;
    if (!owner.active) {
        return;
    }
    const float ca = reinterpret_cast<const float*>(in.co2)[o];
    const float h = reinterpret_cast<const float*>(in.relative_humidity)[o];
    const std::uint32_t iterations = in.max_iterations < 0 ? 0u : static_cast<std::uint32_t>(in.max_iterations);
    std::uint32_t word = 0;
    for (std::uint32_t branch = 0; branch < 2; ++branch) {
        const auto plane = [branch](TurbidStateField f) { return branch_plane(branch, f); };
        const float t = branch == 0 ? owner.temperature_sunlit : owner.temperature_shaded;
        const TurbidLeafPhotosynthesis leaf = turbid_leaf_photosynthesis(
            owner, t, at(source, plane(TurbidStateField::apar)), ca, h, iterations, in.tolerance);
        put(plane(TurbidStateField::an), leaf.an);
        put(plane(TurbidStateField::gs), leaf.gs);
        put(plane(TurbidStateField::ci), leaf.ci);
        put(plane(TurbidStateField::phi_f), leaf.phi_f);
        word += leaf.converged ? (branch == 0 ? 1u : 2u) : 0u;
    }
    convergence[s] = word;
}

}  // namespace

std::vector<TurbidComponentAggregate> assemble_turbid_static_physiology_optix(
    std::uint64_t source_state, std::uint64_t, std::uint64_t owner_offsets, const turbid::TurbidStateToken&,
    std::uint32_t sample_count, std::uint32_t owner_count,
    const turbid::TurbidStaticPhysiologyOwnerParameters* owner_parameters, const float* co2,
    const float* relative_humidity, std::uint32_t max_iterations, float tolerance, std::uint64_t state,
    std::uint64_t convergence, const std::vector<TurbidStateField>& fields) {
    if (source_state == 0 || owner_offsets == 0 || state == 0 || convergence == 0 || owner_parameters == nullptr ||
        co2 == nullptr || relative_humidity == nullptr || sample_count == 0 || owner_count == 0) {
        throw std::invalid_argument("invalid OptiX resident Turbid static physiology inputs");
    }
    {
        cuda::TurbidScratch<turbid::TurbidStaticPhysiologyOwnerParameters> owners(owner_count, physiology_unit);
        cuda::TurbidScratch<float> device_co2(owner_count, physiology_unit);
        cuda::TurbidScratch<float> humidity(owner_count, physiology_unit);
        owners.upload(owner_parameters, owner_count, "owner parameters upload");
        device_co2.upload(co2, owner_count, "co2 upload");
        humidity.upload(relative_humidity, owner_count, "humidity upload");
        const DeviceStaticPhysiologyRequest request{sample_count,
                                                    owner_count,
                                                    source_state,
                                                    owner_offsets,
                                                    reinterpret_cast<std::uint64_t>(owners.data),
                                                    reinterpret_cast<std::uint64_t>(device_co2.data),
                                                    reinterpret_cast<std::uint64_t>(humidity.data),
                                                    static_cast<std::int32_t>(max_iterations),
                                                    tolerance,
                                                    state,
                                                    convergence};
        cuda::clear_stale_error();
        VORA_LAUNCH(assemble_turbid_static_physiology, cuda::element_grid(sample_count),
                    dim3(cuda::element_block_size), request);
        cuda::check_turbid_unit_call(cudaGetLastError(), physiology_unit, "kernel launch");
        cuda::check_turbid_unit_call(cudaDeviceSynchronize(), physiology_unit, "kernel execution");
    }
    return aggregate_turbid_state_optix(state, convergence, owner_offsets, sample_count, owner_count, fields);
}

}  // namespace vora::backend
