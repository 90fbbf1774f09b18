#pragma once

// The per-sample leaf models of the turbid processes: photosynthesis with
// Ball-Berry conductance, and the Newton solve of a leaf's energy balance
// with its fluxes. Shared by the CPU executors and the CUDA kernels.

#include <math.h>

#include <cstdint>

#include "platform/portability.h"
#include "process/leaf_physiology_model.h"
#include "turbid/process/turbid_process_requests.h"

namespace vora::backend {

inline constexpr float turbid_leaf_sigma = 5.6703744e-08f;

struct TurbidLeafPhotosynthesis {
    float an = 0.0f;
    float gs = 0.0f;
    float ci = 0.0f;
    float phi_f = 0.0f;
    bool converged = false;
};

// min and max with the operand order of std::min and std::max.
VORA_HD inline float turbid_min(float a, float b) { return b < a ? b : a; }
VORA_HD inline float turbid_max(float a, float b) { return a < b ? b : a; }

// Farquhar assimilation with Ball-Berry conductance at temperature t (K),
// absorbed PAR i (umol m-2 s-1), co2 ca (umol mol-1) and humidity h. Without
// an iteration the branch keeps its start: An = -Rd, gs = b0, ci = 0.7 ca.
VORA_HD inline TurbidLeafPhotosynthesis turbid_leaf_photosynthesis(
    const turbid::TurbidStaticPhysiologyOwnerParameters& owner, float t, float i, float ca, float h,
    std::uint32_t max_iterations, float tolerance) {
    const float dt = t - 298.15f;
    const float rt = 2478.819f * t;
    const auto f = [&](float e) { return expf(e * dt / rt); };
    const float high = 1.0f + expf((490.0f * t - 150000.0f) / (8.314f * t));
    const float vcmax = owner.vcmax25 * f(65330.0f) * 1.2068106f / high;
    const float jmax = owner.jmax25 * f(43540.0f) * 1.2068106f / high;
    const float rd = owner.rd25 * f(46390.0f);
    const float kc = 404.9f * f(79430.0f);
    const float ko = 278.4f * f(36380.0f);
    const float k = kc * (1.0f + 209.0f / ko);
    const float gamma = 42.7f * f(37830.0f);
    const float a = 0.3f * i;
    const float sum = a + jmax;
    const float j4 = 0.25f * (sum - sqrtf(turbid_max(sum * sum - 2.8f * a * jmax, 0.0f))) / 1.4f;
    const float m = owner.ball_berry_slope;
    const float b0 = owner.ball_berry_intercept;

    TurbidLeafPhotosynthesis out;
    float ci = 0.7f * ca;
    out.an = -rd;
    out.gs = b0;
    out.ci = ci;
    float a_plus = 0.0f;
    float last_step = physiology::no_step;
    for (std::uint32_t iter = 0; iter < max_iterations; ++iter) {
        const float wc = vcmax * (ci - gamma) / (ci + k + 1e-12f);
        const float wj = j4 * (ci - gamma) / (ci + 2.0f * gamma + 1e-12f);
        out.an = turbid_min(wc, wj) - rd;
        a_plus = turbid_max(out.an, 0.0f);
        out.gs = turbid_max(b0, b0 + m * a_plus * h / (ca + 1e-12f));
        const float next = turbid_min(ca, turbid_max(10.0f, ca - 1.6f * a_plus / (out.gs + 1e-12f)));
        out.ci = next;
        if (physiology::step_settled(next, ci, last_step, tolerance)) {
            out.converged = true;
            break;
        }
        last_step = fabsf(next - ci);
        ci = next;
    }
    const float q = owner.fluorescent ? owner.quantum_yield : 0.0f;
    if (q > 0.0f) {
        const float p = 0.425f * i;
        float y = 0.01f;
        if (p >= 1e-6f) {
            const float r = turbid_min(4.0f * a_plus / p, 0.8f);
            const float cap = owner.jmax25 / 0.8f;
            const float z = turbid_max(p - cap, 0.0f);
            y = 0.05f / (1.0f + 4.0f * r / 0.8f + 2.0f * z / (cap + z + 1e-12f));
        }
        out.phi_f = (q / 0.03f) * y;
    }
    return out;
}

// The air a leaf exchanges heat and vapour with, and the Newton limits.
struct TurbidLeafAir {
    float air_temperature;  // K
    float vapor_pressure;   // Pa
    std::int32_t newton_max_iterations;
    float newton_tolerance;  // K
};

struct TurbidLeafTemperature {
    float temperature = 0.0f;
    bool converged = false;
};

// Clamp where a NaN operand lands on the lower bound.
VORA_HD inline float turbid_clamp_low_nan(float x, float lo, float hi) {
    if (!(x >= lo)) {
        return lo;
    }
    return x > hi ? hi : x;
}

VORA_HD inline float turbid_saturation_pressure(float t) {
    const float c = t - 273.15f;
    return 610.78f * expf(17.27f * c / (c + 237.3f));
}

VORA_HD inline float turbid_saturation_slope(float t) {
    const float c = t - 273.15f;
    return turbid_saturation_pressure(t) * 17.27f * 237.3f / ((c + 237.3f) * (c + 237.3f));
}

// Newton solve of S + L = e n sigma T^4 + H + LE + G from t, steps within
// 20 K and temperatures within [200, 350] K; never settled at those bounds.
VORA_HD inline TurbidLeafTemperature solve_turbid_leaf_temperature(
    const turbid::TurbidEnergyBalanceOwnerParameters& owner, const TurbidLeafAir& air, float shortwave,
    float longwave, float t) {
    const float radiative = owner.emissivity * owner.sidedness * turbid_leaf_sigma;
    TurbidLeafTemperature out{t, false};
    float last_step = physiology::no_step;
    for (std::int32_t i = 0; i < air.newton_max_iterations; ++i) {
        const float f = shortwave + longwave - radiative * t * t * t * t -
                        owner.sensible_derivative * (t - air.air_temperature) -
                        owner.latent_coefficient * (turbid_saturation_pressure(t) - air.vapor_pressure) -
                        owner.ground_heat;
        const float df = -4.0f * radiative * t * t * t - owner.sensible_derivative -
                         owner.latent_coefficient * turbid_saturation_slope(t);
        float unclamped = t;
        if (fabsf(df) > 1e-12f) {
            unclamped = t - turbid_clamp_low_nan(f / df, -20.0f, 20.0f);
        }
        const float candidate = turbid_clamp_low_nan(unclamped, 200.0f, 350.0f);
        out.temperature = candidate;
        // A temperature the range holds has not balanced its energy.
        const bool settled =
            candidate == unclamped && physiology::step_settled(candidate, t, last_step, air.newton_tolerance);
        last_step = fabsf(candidate - t);
        t = candidate;
        if (settled) {
            out.converged = true;
            break;
        }
    }
    return out;
}

// Whether a leaf temperature moved by the outer loop, from previous to next,
// has settled at its tolerance: the rule of the iterations, without a cycle
// to follow.
VORA_HD inline bool turbid_temperature_settled(float next, float previous, float tolerance) {
    return physiology::step_settled(next, previous, physiology::no_step, tolerance);
}

// Sensible, latent and emitted flux of a leaf at temperature t.
struct TurbidLeafFluxes {
    float sensible;
    float latent;
    float emitted;
};

VORA_HD inline TurbidLeafFluxes turbid_leaf_fluxes(const turbid::TurbidEnergyBalanceOwnerParameters& owner,
                                                   const TurbidLeafAir& air, float t) {
    return {owner.sensible_derivative * (t - air.air_temperature),
            owner.latent_coefficient * (turbid_saturation_pressure(t) - air.vapor_pressure),
            owner.emissivity * owner.sidedness * turbid_leaf_sigma * t * t * t * t};
}

// Leaf-area-weighted longwave radiance (W m-2 sr-1) that an owner's samples
// [begin, end) emit at their branch temperatures; 0 without leaf area.
VORA_HD inline double turbid_owner_thermal_radiance(float emissivity, const float* p_sun, const float* sunlit,
                                                    const float* shaded, const float* weights, std::uint64_t begin,
                                                    std::uint64_t end) {
    double weight = 0.0, radiance = 0.0;
    for (std::uint64_t s = begin; s < end; ++s) {
        const double p = p_sun[s];
        const double t0 = shaded[s];
        const double t1 = sunlit[s];
        weight += weights[s];
        radiance += weights[s] * emissivity * 5.670374419e-08 * ((1.0 - p) * t0 * t0 * t0 * t0 + p * t1 * t1 * t1 * t1);
    }
    return weight > 0.0 ? radiance / weight / 3.141592653589793 : 0.0;
}

}  // namespace vora::backend
