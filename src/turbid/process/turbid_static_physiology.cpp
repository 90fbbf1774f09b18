/*
 * Builds the static-physiology stage state from a finished radiation state. It first checks the
 * radiation token's stage and sample count, then starts from zeroed_turbid_state and carries over
 * p_sun, the spectrum and four absorbed-light columns. It then runs turbid_leaf_photosynthesis for
 * the sunlit and shaded branch of each sample of every active owner. Samples are reached through
 * the sampling's owner_offsets, so owner o covers samples owner_offsets[o] up to, but not
 * including, owner_offsets[o + 1].
 */
#include "turbid/process/turbid_static_physiology.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/process/turbid_radiation_transport.h"

namespace vora::backend {

TurbidStateSoA assemble_turbid_static_physiology_state(const TurbidDomainStorage::Resident& resident,
                                                       const OwnedTurbidStaticPhysiologyRequest& request,
                                                       const OwnedTurbidState& radiation) {
    request.validate(turbid_descriptor(resident));
    const auto& sampling = resident.sampling;
    const std::uint64_t n = sampling.samples.size();
    // Only a state stamped with the radiation stage is accepted; any other stage throws before
    // anything is built.
    if (radiation.token.stage != static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::radiation)) {
        throw std::invalid_argument("StaticPhysiology requires a compatible radiation-state token");
    }
    if (radiation.sample_ids.size() != n) {
        throw std::invalid_argument("StaticPhysiology radiation state sample count mismatch");
    }
    // Columns the loop below never writes, such as an, gs, ci and phi_f of inactive owners, keep
    // the values this call gives them.
    TurbidStateSoA state =
        zeroed_turbid_state(n, turbid::TurbidWorkflowStage::static_physiology, request.workflow_revision);
    state.p_sun = radiation.p_sun;
    state.spectrum = radiation.spectrum;
    constexpr TurbidStateField copied[] = {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                                           TurbidStateField::absorbed_sw_direct, TurbidStateField::apar};
    const auto column = [](TurbidStateBranch& b, TurbidStateField f) -> std::vector<float>& {
        return b.columns[static_cast<std::size_t>(f)];
    };
    for (std::uint64_t o = 0; o < request.owners.count; ++o) {
        const auto& owner = request.owners.data[o];
        // CO2 and relative humidity are stored per owner, indexed by o, and are shared by every
        // sample of that owner.
        const float ca = request.co2.data[o];
        const float h = request.relative_humidity.data[o];
        for (std::uint64_t s = sampling.owner_offsets[o]; s < sampling.owner_offsets[o + 1]; ++s) {
            // These copies must come before fill, because fill reads the branch's apar column as
            // the light input to the leaf model.
            for (const TurbidStateField f : copied) {
                column(state.sunlit, f)[s] = radiation.sunlit.column(f)[s];
                column(state.shaded, f)[s] = radiation.shaded.column(f)[s];
            }
            column(state.sunlit, TurbidStateField::temperature)[s] = owner.temperature_sunlit;
            column(state.shaded, TurbidStateField::temperature)[s] = owner.temperature_shaded;
            // Inactive owners still get radiation columns and temperatures but skip the leaf
            // model.
            if (!owner.active) {
                continue;
            }
            const auto fill = [&](TurbidStateBranch& branch, float t) {
                const TurbidLeafPhotosynthesis leaf =
                    turbid_leaf_photosynthesis(owner, t, column(branch, TurbidStateField::apar)[s], ca, h,
                                               request.max_iterations, request.tolerance);
                column(branch, TurbidStateField::an)[s] = leaf.an;
                column(branch, TurbidStateField::gs)[s] = leaf.gs;
                column(branch, TurbidStateField::ci)[s] = leaf.ci;
                column(branch, TurbidStateField::phi_f)[s] = leaf.phi_f;
                // Stored as 1 or 0 per sample and branch; this is the only place the flags from
                // the zeroed state are overwritten.
                branch.converged[s] = leaf.converged ? 1 : 0;
            };
            fill(state.sunlit, owner.temperature_sunlit);
            fill(state.shaded, owner.temperature_shaded);
        }
    }
    // Each branch is checked against the sample count n before the state is returned.
    state.sunlit.validate(n);
    state.shaded.validate(n);
    return state;
}

}  // namespace vora::backend
