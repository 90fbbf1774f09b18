#pragma once

// Per-leaf physiology shared by the CPU solvers and the CUDA kernels: Farquhar
// photosynthesis with Arrhenius responses and high-temperature deactivation,
// Ball-Berry stomatal conductance closed on the intercellular CO2, a
// fluorescence yield, and the leaf energy balance in its leaf form (resistances
// from leaf width, wind and conductance) and element form (given conductances).
// Everything is single precision; min_num/max_num return the other operand of a
// NaN, as IEEE minNum/maxNum do.

#include <math.h>

#include "physics/planck.h"
#include "platform/portability.h"

namespace vora::physiology {

using vora::stefan_boltzmann;
inline constexpr float air_heat_capacity = 1.225f * 1005.0f;  // density times specific heat
inline constexpr float psychrometric_constant = 66.0f;
inline constexpr float kelvin_offset = 273.15f;
inline constexpr float denominator_guard = 1e-12f;
inline constexpr float lowest_leaf_temperature = 200.0f;
inline constexpr float highest_leaf_temperature = 350.0f;
inline constexpr float leaf_newton_step_limit = 10.0f;
inline constexpr float element_newton_step_limit = 20.0f;

struct LeafParameters {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
};

struct TemperatureResponse {
    float vcmax;
    float jmax;
    float rd;
    float km;  // Kc (1 + O / Ko)
    float gamma_star;
};

struct LeafPhotosynthesis {
    float an;
    float gs;
    float ci;
    bool converged;
};

// fminf/fmaxf without the library call that strict IEEE builds otherwise make.
VORA_HD inline float min_num(float a, float b) { return (b < a || a != a) ? b : a; }
VORA_HD inline float max_num(float a, float b) { return (b > a || a != a) ? b : a; }

VORA_HD inline float clamp_float(float value, float lo, float hi) { return min_num(max_num(value, lo), hi); }

// 2^-22: two to four float32 spacings of a value, relative to its magnitude.
inline constexpr float iterate_resolution = 2.384185791015625e-7f;
// 2^-15: the largest cycle that rounding alone keeps an iteration in (seen up
// to about 2^-17 of the iterate; a loop that truly fails to converge swings by
// 2^-12 or more).
inline constexpr float rounding_cycle_resolution = 3.0517578125e-5f;
// The step before an iteration's first.
inline constexpr float no_step = 3.4e38f;

// An iteration has settled when its step is below the tolerance or within the
// float32 resolution of the new iterate, or when it has stopped shrinking
// (step no smaller than the last) within the rounding-cycle resolution. A
// tolerance finer than that resolution therefore means "settled to float32
// resolution": the last bits of an iterate depend on the platform's exp and
// division, so an exact repeat, or the size of the cycle rounding keeps it in,
// would decide the flag by rounding.
VORA_HD inline bool step_settled(float next, float previous, float last_step, float tolerance) {
    const float step = fabsf(next - previous);
    const float size = fabsf(next);
    return step < tolerance || step <= size * iterate_resolution ||
           (step >= last_step && step <= size * rounding_cycle_resolution);
}

VORA_HD inline float arrhenius_factor(float activation_energy, float t) {
    return expf(activation_energy * (t - 298.15f) / (2478.819f * t));
}

// Normalised so that the deactivation factor is 1 at 298.15 K.
VORA_HD inline float deactivation_factor(float t) {
    return 1.2068106f / (1.0f + expf((490.0f * t - 150000.0f) / (8.314f * t)));
}

VORA_HD inline TemperatureResponse temperature_response(float t, const LeafParameters& p) {
    const float deactivation = deactivation_factor(t);
    const float kc = 404.9f * arrhenius_factor(79430.0f, t);
    const float ko = 278.4f * arrhenius_factor(36380.0f, t);
    return TemperatureResponse{p.vcmax25 * arrhenius_factor(65330.0f, t) * deactivation,
                               p.jmax25 * arrhenius_factor(43540.0f, t) * deactivation,
                               p.rd25 * arrhenius_factor(46390.0f, t), kc * (1.0f + 209.0f / ko),
                               42.7f * arrhenius_factor(37830.0f, t)};
}

// Non-rectangular hyperbola of light (curvature 0.7) and Jmax.
VORA_HD inline float electron_transport(float apar, float jmax) {
    const float i2 = 0.3f * apar;
    const float sum = i2 + jmax;
    return (sum - sqrtf(max_num(sum * sum - 2.8f * i2 * jmax, 0.0f))) / 1.4f;
}

VORA_HD inline float saturation_vapor_pressure(float t) {
    const float tc = t - kelvin_offset;
    return 610.78f * expf(17.27f * tc / (tc + 237.3f));
}

// d es / d T of the Tetens formula, given es(T).
VORA_HD inline float saturation_vapor_pressure_slope(float t, float es) {
    const float tc_shift = t - kelvin_offset + 237.3f;
    return 17.27f * 237.3f * es / (tc_shift * tc_shift);
}

// Fixed point of Ball-Berry conductance and intercellular CO2, from Ci = 0.7 Ca.
VORA_HD inline LeafPhotosynthesis solve_leaf_photosynthesis(float t, float apar, float ca, float humidity,
                                                            const LeafParameters& p, int max_iterations,
                                                            float tolerance) {
    const TemperatureResponse r = temperature_response(t, p);
    LeafPhotosynthesis out{-r.rd, p.ball_berry_intercept, 0.7f * ca, false};
    if (max_iterations < 1) {
        return out;
    }
    const float jq = 0.25f * electron_transport(apar, r.jmax);
    float ci = 0.7f * ca;
    float last_step = no_step;
    for (int pass = 0; pass < max_iterations; ++pass) {
        const float wc = r.vcmax * (ci - r.gamma_star) / (r.km + ci + denominator_guard);
        const float wj = jq * (ci - r.gamma_star) / (ci + 2.0f * r.gamma_star + denominator_guard);
        const float an = min_num(wc, wj) - r.rd;
        const float a_positive = max_num(an, 0.0f);
        const float gs = max_num(p.ball_berry_intercept,
                               p.ball_berry_slope * a_positive * humidity / (ca + denominator_guard) +
                                   p.ball_berry_intercept);
        const float ci_next = min_num(ca, max_num(ca - 1.6f * a_positive / (gs + denominator_guard), 10.0f));
        out = LeafPhotosynthesis{an, gs, ci_next, false};
        if (step_settled(ci_next, ci, last_step, tolerance)) {
            out.converged = true;
            return out;
        }
        last_step = fabsf(ci_next - ci);
        ci = ci_next;
    }
    return out;
}

// jmax25 is the 25 degC value, not the temperature-adjusted Jmax.
VORA_HD inline float fluorescence_yield(float quantum_yield, float apar, float an, float jmax25) {
    if (quantum_yield <= 0.0f) {
        return 0.0f;
    }
    const float w = 0.425f * apar;
    float efficiency = 0.01f;
    if (w >= 1e-6f) {
        const float x = min_num(4.0f * max_num(an, 0.0f) / w, 0.8f);
        const float saturation = jmax25 / 0.8f;
        const float excess = max_num(w - saturation, 0.0f);
        efficiency = 0.05f / ((x / 0.8f) * 4.0f + 1.0f + 2.0f * excess / (saturation + excess + denominator_guard));
    }
    return quantum_yield / 0.03f * efficiency;
}

// Inputs of the leaf-form energy balance of one element.
struct LeafEnvironment {
    float absorbed_shortwave;
    float absorbed_longwave;
    float air_temperature;
    float vapor_pressure;  // Pa
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float pressure;  // kPa
    float wind;
};

struct LeafFluxes {
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float residual;    // net radiation - sensible - latent
    float derivative;  // d residual / d T
};

VORA_HD inline LeafFluxes leaf_energy_fluxes(float t, float gs, const LeafEnvironment& env) {
    const float rb = 200.0f * sqrtf(env.leaf_width / max_num(env.wind, 0.1f));
    const float es = saturation_vapor_pressure(t);
    const float hs = env.sidedness * air_heat_capacity / rb;
    const float rs = (env.pressure * 1000.0f / (8.314f * t)) / max_num(gs, denominator_guard);
    const float hl = env.stomata_sides * air_heat_capacity / psychrometric_constant / (rs + rb);
    const float t3 = t * t * t;
    const float emitted = env.emissivity * env.sidedness * stefan_boltzmann * t3 * t;
    LeafFluxes f;
    f.net_radiation = env.absorbed_shortwave + env.absorbed_longwave - emitted;
    f.sensible_heat = hs * (t - env.air_temperature);
    f.latent_heat = hl * (es - env.vapor_pressure);
    f.residual = f.net_radiation - f.sensible_heat - f.latent_heat;
    f.derivative = -hs - 4.0f * env.sidedness * env.emissivity * stefan_boltzmann * t3 -
                   hl * saturation_vapor_pressure_slope(t, es);
    return f;
}

struct LeafTemperature {
    float temperature;
    bool converged;
};

struct TemperatureStep {
    float next;
    bool settled;
};

// One Newton step of a leaf or element temperature from t, limited to
// step_limit and held within [200, 350] K; settled as step_settled says, but
// never where the clamp holds it: a temperature held there has not balanced
// its energy.
VORA_HD inline TemperatureStep newton_temperature_step(float t, float residual, float derivative, float step_limit,
                                                       float last_step, float tolerance) {
    const float unclamped = fabsf(derivative) > denominator_guard
                                ? t - clamp_float(residual / derivative, -step_limit, step_limit)
                                : t;
    const float next = clamp_float(unclamped, lowest_leaf_temperature, highest_leaf_temperature);
    return TemperatureStep{next, next == unclamped && step_settled(next, t, last_step, tolerance)};
}

// Leaf temperature from the input temperature; each pass takes gs from a fresh
// photosynthesis solve at the current temperature.
VORA_HD inline LeafTemperature solve_leaf_energy_balance(float t, float apar, float ca, float humidity,
                                                         const LeafParameters& p, const LeafEnvironment& env,
                                                         int max_iterations, float tolerance) {
    float last_step = no_step;
    for (int pass = 0; pass < max_iterations; ++pass) {
        const float gs = solve_leaf_photosynthesis(t, apar, ca, humidity, p, max_iterations, tolerance).gs;
        const LeafFluxes f = leaf_energy_fluxes(t, gs, env);
        const TemperatureStep step =
            newton_temperature_step(t, f.residual, f.derivative, leaf_newton_step_limit, last_step, tolerance);
        last_step = fabsf(step.next - t);
        t = step.next;
        if (step.settled) {
            return LeafTemperature{t, true};
        }
    }
    return LeafTemperature{t, false};
}

// Inputs of the element-form energy balance: conductances given per element.
struct ElementEnergyInputs {
    float absorbed;  // shortwave plus longwave, both faces
    float emissivity;
    float sidedness;
    float sensible_conductance;  // W m-2 K-1
    float latent_conductance;    // W m-2 Pa-1
    float ground_heat;
    float air_temperature;
    float vapor_pressure;
};

struct ElementEnergyBalance {
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float emitted_longwave;
    bool converged;
};

// Newton on Q - eps sigma T^4 - hs (T - Ta) - hL (es(T) - ea) - G = 0; with
// solve false the fluxes are evaluated at t and the element is not converged.
VORA_HD inline ElementEnergyBalance solve_element_energy_balance(float t, const ElementEnergyInputs& in, bool solve,
                                                                 int max_iterations, float tolerance) {
    const float emission = in.emissivity * in.sidedness * stefan_boltzmann;
    bool converged = false;
    if (solve) {
        float last_step = no_step;
        for (int pass = 0; pass < max_iterations; ++pass) {
            const float es = saturation_vapor_pressure(t);
            const float t3 = t * t * t;
            const float derivative = -in.sensible_conductance - 4.0f * emission * t3 -
                                     in.latent_conductance * saturation_vapor_pressure_slope(t, es);
            const float residual = in.absorbed - emission * t3 * t - in.sensible_conductance * (t - in.air_temperature) -
                                   in.latent_conductance * (es - in.vapor_pressure) - in.ground_heat;
            const TemperatureStep step =
                newton_temperature_step(t, residual, derivative, element_newton_step_limit, last_step, tolerance);
            last_step = fabsf(step.next - t);
            t = step.next;
            if (step.settled) {
                converged = true;
                break;
            }
        }
    }
    const float emitted = emission * t * t * t * t;
    return ElementEnergyBalance{t,
                                in.absorbed - emitted,
                                (t - in.air_temperature) * in.sensible_conductance,
                                (saturation_vapor_pressure(t) - in.vapor_pressure) * in.latent_conductance,
                                emitted,
                                converged};
}

// Photons of PAR (400 to 700 nm, both ends included) per unit of absorbed power
// in a band centred at wavelength_nm: lambda / (h c N_A), in umol J-1; 0 outside.
VORA_HD inline float par_photon_factor(float wavelength_nm) {
    if (!(wavelength_nm >= 400.0f && wavelength_nm <= 700.0f)) {
        return 0.0f;
    }
    return wavelength_nm * 1e-9f / 0.11962656f * 1e6f;
}

}  // namespace vora::physiology
