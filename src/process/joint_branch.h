#pragma once

// One leaf branch (sunlit or shaded) of a joint thermo-physiology element:
// the coupled Farquhar, Ball-Berry and leaf energy balance for Farquhar
// elements, the element energy balance alone for the others, then the damped
// temperature step. Shared by the CPU stage and the CUDA kernel.

#include <math.h>

#include "platform/portability.h"
#include "process/leaf_physiology_model.h"

namespace vora::physiology {

inline constexpr int joint_branch_passes = 20;
inline constexpr float joint_branch_tolerance = 0.01f;
inline constexpr unsigned char joint_farquhar_mode = 3;

// What a branch solve reads of its element.
struct JointBranchElement {
    unsigned char mode_code;
    float emissivity;
    float sidedness;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
    float leaf_width;
    float stomata_sides;
    LeafParameters leaf;
};

struct JointClimate {
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;  // kPa
    float wind_speed;
    float damping;
};

struct JointBranchResult {
    float temperature;  // damped
    float an;
    float gs;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float temperature_change;  // |damped - previous|
    float energy_residual;     // |net radiation - sensible - latent - ground|
    float physiology_change;   // largest relative change of An and gs; 0 without Farquhar
    bool converged;
};

// Element i of a request or of its device view: both name their arrays and
// microclimate alike.
template <typename Arrays>
VORA_HD inline JointBranchElement joint_branch_element(const Arrays& a, unsigned char mode_code, long long i) {
    return JointBranchElement{mode_code,
                              a.emissivity[i],
                              a.sidedness[i],
                              a.sensible_derivative[i],
                              a.latent_coefficient[i],
                              a.ground_heat[i],
                              a.leaf_width[i],
                              a.stomata_sides[i],
                              LeafParameters{a.vcmax25[i], a.jmax25[i], a.rd25[i], a.ball_berry_slope[i],
                                             a.ball_berry_intercept[i]}};
}

template <typename Source>
VORA_HD inline JointClimate joint_climate(const Source& s) {
    return JointClimate{s.air_temperature, s.co2,        s.relative_humidity, s.vapor_pressure,
                        s.pressure,        s.wind_speed, s.damping};
}

VORA_HD inline float joint_relative_change(float now, float before) {
    return fabsf(now - before) / max_num(max_num(fabsf(before), fabsf(now)), 1e-6f);
}

// t0, an_prev and gs_prev are the branch's previous temperature, An and gs.
VORA_HD inline JointBranchResult solve_joint_branch(const JointBranchElement& e, const JointClimate& c, float t0,
                                                    float shortwave, float apar, float an_prev, float gs_prev,
                                                    float longwave) {
    JointBranchResult r{};
    float t1 = t0;
    if (e.mode_code == joint_farquhar_mode) {
        const LeafEnvironment env{shortwave,    longwave,     c.air_temperature, c.vapor_pressure, e.emissivity,
                                  e.sidedness,  e.leaf_width, e.stomata_sides,   c.pressure,       c.wind_speed};
        const LeafTemperature leaf = solve_leaf_energy_balance(t0, apar, c.co2, c.relative_humidity, e.leaf, env,
                                                               joint_branch_passes, joint_branch_tolerance);
        t1 = leaf.temperature;
        const LeafPhotosynthesis ph = solve_leaf_photosynthesis(t1, apar, c.co2, c.relative_humidity, e.leaf,
                                                                joint_branch_passes, joint_branch_tolerance);
        const LeafFluxes f = leaf_energy_fluxes(t1, ph.gs, env);
        r.an = ph.an;
        r.gs = ph.gs;
        r.net_radiation = f.net_radiation;
        r.sensible_heat = f.sensible_heat;
        r.latent_heat = f.latent_heat;
        r.converged = leaf.converged && ph.converged;
        r.physiology_change = max_num(joint_relative_change(r.gs, gs_prev), joint_relative_change(r.an, an_prev));
    } else {
        const ElementEnergyInputs in{shortwave + longwave,  e.emissivity,  e.sidedness,       e.sensible_derivative,
                                     e.latent_coefficient, e.ground_heat, c.air_temperature, c.vapor_pressure};
        const ElementEnergyBalance b =
            solve_element_energy_balance(t0, in, true, joint_branch_passes, joint_branch_tolerance);
        t1 = b.temperature;
        r.net_radiation = b.net_radiation;
        r.sensible_heat = b.sensible_heat;
        r.latent_heat = b.latent_heat;
        r.converged = b.converged;
    }
    r.temperature = t0 + c.damping * (t1 - t0);
    r.temperature_change = fabsf(r.temperature - t0);
    r.energy_residual = fabsf(r.net_radiation - r.sensible_heat - r.latent_heat - e.ground_heat);
    return r;
}

}  // namespace vora::physiology
