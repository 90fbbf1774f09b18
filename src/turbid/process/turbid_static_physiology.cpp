#include "turbid/process/turbid_static_physiology.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "turbid/process/turbid_radiation_transport.h"
#include "turbid/process/turbid_request_parsing.h"

namespace vora::backend {

TurbidLeafPhotosynthesis turbid_leaf_photosynthesis(const turbid::TurbidStaticPhysiologyOwnerParameters& owner,
                                                    float t, float i, float ca, float h,
                                                    std::uint32_t max_iterations, float tolerance) {
    const float dt = t - 298.15f;
    const float rt = 2478.819f * t;
    const auto f = [&](float e) { return std::exp(e * dt / rt); };
    const float high = 1.0f + std::exp((490.0f * t - 150000.0f) / (8.314f * t));
    const float vcmax = owner.vcmax25 * f(65330.0f) * 1.2068106f / high;
    const float jmax = owner.jmax25 * f(43540.0f) * 1.2068106f / high;
    const float rd = owner.rd25 * f(46390.0f);
    const float kc = 404.9f * f(79430.0f);
    const float ko = 278.4f * f(36380.0f);
    const float k = kc * (1.0f + 209.0f / ko);
    const float gamma = 42.7f * f(37830.0f);
    const float a = 0.3f * i;
    const float sum = a + jmax;
    const float j4 = 0.25f * (sum - std::sqrt(std::max(sum * sum - 2.8f * a * jmax, 0.0f))) / 1.4f;
    const float m = owner.ball_berry_slope;
    const float b0 = owner.ball_berry_intercept;

    TurbidLeafPhotosynthesis out;
    float ci = 0.7f * ca;
    float a_plus = 0.0f;
    for (std::uint32_t iter = 0; iter < max_iterations; ++iter) {
        const float wc = vcmax * (ci - gamma) / (ci + k + 1e-12f);
        const float wj = j4 * (ci - gamma) / (ci + 2.0f * gamma + 1e-12f);
        out.an = std::min(wc, wj) - rd;
        a_plus = std::max(out.an, 0.0f);
        out.gs = std::max(b0, b0 + m * a_plus * h / (ca + 1e-12f));
        const float next = std::min(ca, std::max(10.0f, ca - 1.6f * a_plus / (out.gs + 1e-12f)));
        out.ci = next;
        if (std::fabs(next - ci) < tolerance) {
            out.converged = true;
            break;
        }
        ci = next;
    }
    const float q = owner.fluorescent ? owner.quantum_yield : 0.0f;
    if (q > 0.0f) {
        const float p = 0.425f * i;
        float y = 0.01f;
        if (p >= 1e-6f) {
            const float r = std::min(4.0f * a_plus / p, 0.8f);
            const float cap = owner.jmax25 / 0.8f;
            const float z = std::max(p - cap, 0.0f);
            y = 0.05f / (1.0f + 4.0f * r / 0.8f + 2.0f * z / (cap + z + 1e-12f));
        }
        out.phi_f = (q / 0.03f) * y;
    }
    return out;
}

TurbidStateSoA assemble_turbid_static_physiology_state(const TurbidDomainStorage::Resident& resident,
                                                       const OwnedTurbidStaticPhysiologyRequest& request,
                                                       const OwnedTurbidState& radiation) {
    request.validate(turbid_descriptor(resident));
    const auto& sampling = resident.sampling;
    const std::uint64_t n = sampling.samples.size();
    if (radiation.token.stage != static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::radiation)) {
        throw std::invalid_argument("StaticPhysiology requires a compatible radiation-state token");
    }
    if (radiation.sample_ids.size() != n) {
        throw std::invalid_argument("StaticPhysiology radiation state sample count mismatch");
    }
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
        const float ca = request.co2.data[o];
        const float h = request.relative_humidity.data[o];
        for (std::uint64_t s = sampling.owner_offsets[o]; s < sampling.owner_offsets[o + 1]; ++s) {
            for (const TurbidStateField f : copied) {
                column(state.sunlit, f)[s] = radiation.sunlit.column(f)[s];
                column(state.shaded, f)[s] = radiation.shaded.column(f)[s];
            }
            column(state.sunlit, TurbidStateField::temperature)[s] = owner.temperature_sunlit;
            column(state.shaded, TurbidStateField::temperature)[s] = owner.temperature_shaded;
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
                branch.converged[s] = leaf.converged ? 1 : 0;
            };
            fill(state.sunlit, owner.temperature_sunlit);
            fill(state.shaded, owner.temperature_shaded);
        }
    }
    state.sunlit.validate(n);
    state.shaded.validate(n);
    return state;
}

}  // namespace vora::backend
