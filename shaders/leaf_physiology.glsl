// Per-leaf physiology of the leaf-process shaders, a line-by-line port of the
// CPU model in src/process/leaf_physiology_model.h: Farquhar photosynthesis,
// Ball-Berry conductance, fluorescence yield and the leaf energy balance.
// min_num/max_num return the other operand of a NaN, as the CPU model does.

const float stefan_boltzmann = 5.670374419e-8;
const float air_heat_capacity = 1.225 * 1005.0;
const float psychrometric_constant = 66.0;
const float kelvin_offset = 273.15;
const float denominator_guard = 1e-12;
const float lowest_leaf_temperature = 200.0;
const float highest_leaf_temperature = 350.0;
const float leaf_newton_step_limit = 10.0;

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
    float km;
    float gamma_star;
};

struct LeafPhotosynthesis {
    float an;
    float gs;
    float ci;
    bool converged;
};

float min_num(float a, float b) { return (b < a || isnan(a)) ? b : a; }
float max_num(float a, float b) { return (b > a || isnan(a)) ? b : a; }
float clamp_float(float value, float lo, float hi) { return min_num(max_num(value, lo), hi); }

#include "step_settled.glsl"

float arrhenius_factor(float activation_energy, float t) {
    return exp(activation_energy * (t - 298.15) / (2478.819 * t));
}

float deactivation_factor(float t) {
    return 1.2068106 / (1.0 + exp((490.0 * t - 150000.0) / (8.314 * t)));
}

TemperatureResponse temperature_response(float t, LeafParameters p) {
    float deactivation = deactivation_factor(t);
    float kc = 404.9 * arrhenius_factor(79430.0, t);
    float ko = 278.4 * arrhenius_factor(36380.0, t);
    return TemperatureResponse(p.vcmax25 * arrhenius_factor(65330.0, t) * deactivation,
                               p.jmax25 * arrhenius_factor(43540.0, t) * deactivation,
                               p.rd25 * arrhenius_factor(46390.0, t), kc * (1.0 + 209.0 / ko),
                               42.7 * arrhenius_factor(37830.0, t));
}

float electron_transport(float apar, float jmax) {
    float i2 = 0.3 * apar;
    float sum = i2 + jmax;
    return (sum - sqrt(max_num(sum * sum - 2.8 * i2 * jmax, 0.0))) / 1.4;
}

float saturation_vapor_pressure(float t) {
    float tc = t - kelvin_offset;
    return 610.78 * exp(17.27 * tc / (tc + 237.3));
}

float saturation_vapor_pressure_slope(float t, float es) {
    float tc_shift = t - kelvin_offset + 237.3;
    return 17.27 * 237.3 * es / (tc_shift * tc_shift);
}

LeafPhotosynthesis solve_leaf_photosynthesis(float t, float apar, float ca, float humidity, LeafParameters p,
                                             int max_iterations, float tolerance) {
    TemperatureResponse r = temperature_response(t, p);
    LeafPhotosynthesis result = LeafPhotosynthesis(-r.rd, p.ball_berry_intercept, 0.7 * ca, false);
    if (max_iterations < 1) {
        return result;
    }
    float jq = 0.25 * electron_transport(apar, r.jmax);
    float ci = 0.7 * ca;
    float last_step = no_step;
    for (int pass = 0; pass < max_iterations; ++pass) {
        float wc = r.vcmax * (ci - r.gamma_star) / (r.km + ci + denominator_guard);
        float wj = jq * (ci - r.gamma_star) / (ci + 2.0 * r.gamma_star + denominator_guard);
        float an = min_num(wc, wj) - r.rd;
        float a_positive = max_num(an, 0.0);
        float gs = max_num(p.ball_berry_intercept,
                           p.ball_berry_slope * a_positive * humidity / (ca + denominator_guard) +
                               p.ball_berry_intercept);
        float ci_next = min_num(ca, max_num(ca - 1.6 * a_positive / (gs + denominator_guard), 10.0));
        result = LeafPhotosynthesis(an, gs, ci_next, false);
        if (step_settled(ci_next, ci, last_step, tolerance)) {
            result.converged = true;
            return result;
        }
        last_step = abs(ci_next - ci);
        ci = ci_next;
    }
    return result;
}

float fluorescence_yield(float quantum_yield, float apar, float an, float jmax25) {
    if (quantum_yield <= 0.0) {
        return 0.0;
    }
    float w = 0.425 * apar;
    float efficiency = 0.01;
    if (w >= 1e-6) {
        float x = min_num(4.0 * max_num(an, 0.0) / w, 0.8);
        float saturation = jmax25 / 0.8;
        float excess = max_num(w - saturation, 0.0);
        efficiency = 0.05 / ((x / 0.8) * 4.0 + 1.0 + 2.0 * excess / (saturation + excess + denominator_guard));
    }
    return quantum_yield / 0.03 * efficiency;
}

struct LeafEnvironment {
    float absorbed_shortwave;
    float absorbed_longwave;
    float air_temperature;
    float vapor_pressure;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float pressure;
    float wind;
};

struct LeafFluxes {
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float residual;
    float derivative;
};

LeafFluxes leaf_energy_fluxes(float t, float gs, LeafEnvironment env) {
    float rb = 200.0 * sqrt(env.leaf_width / max_num(env.wind, 0.1));
    float es = saturation_vapor_pressure(t);
    float hs = env.sidedness * air_heat_capacity / rb;
    float rs = (env.pressure * 1000.0 / (8.314 * t)) / max_num(gs, denominator_guard);
    float hl = env.stomata_sides * air_heat_capacity / psychrometric_constant / (rs + rb);
    float t3 = t * t * t;
    float emitted = env.emissivity * env.sidedness * stefan_boltzmann * t3 * t;
    LeafFluxes f;
    f.net_radiation = env.absorbed_shortwave + env.absorbed_longwave - emitted;
    f.sensible_heat = hs * (t - env.air_temperature);
    f.latent_heat = hl * (es - env.vapor_pressure);
    f.residual = f.net_radiation - f.sensible_heat - f.latent_heat;
    f.derivative = -hs - 4.0 * env.sidedness * env.emissivity * stefan_boltzmann * t3 -
                   hl * saturation_vapor_pressure_slope(t, es);
    return f;
}

struct TemperatureStep {
    float next;
    bool settled;
};

// A step the [200, 350] K clamp holds never settles: that temperature has not
// balanced its energy.
TemperatureStep newton_temperature_step(float t, float residual, float derivative, float step_limit,
                                        float last_step, float tolerance) {
    float unclamped = abs(derivative) > denominator_guard
                          ? t - clamp_float(residual / derivative, -step_limit, step_limit)
                          : t;
    float next = clamp_float(unclamped, lowest_leaf_temperature, highest_leaf_temperature);
    return TemperatureStep(next, next == unclamped && step_settled(next, t, last_step, tolerance));
}

struct LeafTemperature {
    float temperature;
    bool converged;
};

LeafTemperature solve_leaf_energy_balance(float t, float apar, float ca, float humidity, LeafParameters p,
                                          LeafEnvironment env, int max_iterations, float tolerance) {
    float last_step = no_step;
    for (int pass = 0; pass < max_iterations; ++pass) {
        float gs = solve_leaf_photosynthesis(t, apar, ca, humidity, p, max_iterations, tolerance).gs;
        LeafFluxes f = leaf_energy_fluxes(t, gs, env);
        TemperatureStep step =
            newton_temperature_step(t, f.residual, f.derivative, leaf_newton_step_limit, last_step, tolerance);
        last_step = abs(step.next - t);
        t = step.next;
        if (step.settled) {
            return LeafTemperature(t, true);
        }
    }
    return LeafTemperature(t, false);
}

float par_photon_factor(float wavelength_nm) {
    if (!(wavelength_nm >= 400.0 && wavelength_nm <= 700.0)) {
        return 0.0;
    }
    return wavelength_nm * 1e-9 / 0.11962656 * 1e6;
}

const float element_newton_step_limit = 20.0;

struct ElementEnergyBalance {
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float emitted_longwave;
    bool converged;
};

// Newton on Q - eps n sigma T^4 - hs (T - Ta) - hL (es(T) - ea) - G = 0; with
// max_iterations 0 the fluxes are evaluated at t and the element is not converged.
ElementEnergyBalance solve_element_energy_balance(float t, float absorbed, float emissivity, float sidedness,
                                                  float hs, float hl, float ground, float air_temperature,
                                                  float vapor_pressure, int max_iterations, float tolerance) {
    float emission = emissivity * sidedness * stefan_boltzmann;
    bool converged = false;
    float last_step = no_step;
    for (int pass = 0; pass < max_iterations; ++pass) {
        float es = saturation_vapor_pressure(t);
        float t3 = t * t * t;
        float derivative = -hs - 4.0 * emission * t3 - hl * saturation_vapor_pressure_slope(t, es);
        float residual = absorbed - emission * t3 * t - hs * (t - air_temperature) - hl * (es - vapor_pressure) -
                         ground;
        TemperatureStep step =
            newton_temperature_step(t, residual, derivative, element_newton_step_limit, last_step, tolerance);
        last_step = abs(step.next - t);
        t = step.next;
        if (step.settled) {
            converged = true;
            break;
        }
    }
    float emitted = emission * t * t * t * t;
    return ElementEnergyBalance(t, absorbed - emitted, (t - air_temperature) * hs,
                                (saturation_vapor_pressure(t) - vapor_pressure) * hl, emitted, converged);
}
