#pragma once

// Trunk-ground double bounce: a wave scattered by a finite dielectric trunk
// toward the ground and reflected there by a rough soil.

#include <cmath>

#include "microwave/complex_number.h"
#include "microwave/fresnel_reflectivity.h"
#include "microwave/soil_parameters.h"
#include "microwave/soil_permittivity.h"
#include "microwave/trunk_cylinder_scattering.h"
#include "microwave/wood_permittivity.h"
#include "platform/portability.h"

namespace vora::microwave {

struct Vec3 {
    float x, y, z;
};

namespace detail {

VORA_HD inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

VORA_HD inline Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A zero vector gives NaN: the geometry has no defined plane.
VORA_HD inline Vec3 normalise(Vec3 a) {
    const float length = sqrtf(dot(a, a));
    return {a.x / length, a.y / length, a.z / length};
}

VORA_HD inline float clamp_cosine(float c) { return fminf(fmaxf(c, -1.0f), 1.0f); }

// Unit vector of the direction's polar angles, with its H and V bases.
struct DirectionFrame {
    Vec3 direction;
    Vec3 h;
    Vec3 v;
};

VORA_HD inline DirectionFrame direction_frame(Vec3 d) {
    const float theta = acosf(clamp_cosine(d.z));
    const float phi = atan2f(d.y, d.x);
    const float st = sinf(theta);
    const float ct = cosf(theta);
    const float sp = sinf(phi);
    const float cp = cosf(phi);
    return {{st * cp, st * sp, ct}, {-sp, cp, 0.0f}, {ct * cp, ct * sp, -st}};
}

}  // namespace detail

// What the rows of one call share.
struct TrunkGroundSetup {
    float frequency;  // Hz
    float wavenumber; // rad/m
    ComplexF soil_eps;
    float rms_height;  // m
    ComplexF wood_eps;
    float radius;  // m
    float length;  // m
    Vec3 axis;
    Vec3 axis_theta;  // polar unit vector of the axis
    Vec3 axis_phi;    // azimuthal unit vector of the axis
};

// The soil model code 2 selects the Hallikainen model; code 1 runs at the
// surface temperature.
VORA_HD inline TrunkGroundSetup trunk_ground_setup(float frequency, const SoilParameters& soil,
                                                   const TrunkParameters& trunk) {
    TrunkGroundSetup setup{};
    setup.frequency = frequency;
    setup.wavenumber = 6.2831855f * frequency / 2.998e8f;
    setup.soil_eps = as_complex(soil_permittivity(soil_model_for(soil.model_code, true), frequency, soil.sand,
                                                  soil.clay, soil.moisture, soil.surface_temperature));
    setup.rms_height = soil.rms_height;
    setup.wood_eps = as_complex(wood_permittivity(frequency, trunk.moisture, trunk.temperature));
    setup.radius = trunk.radius;
    setup.length = trunk.length;

    const float sin_a = sqrtf(fmaxf(1.0f - trunk.axis_z * trunk.axis_z, 0.0f));
    const float theta_a = acosf(detail::clamp_cosine(trunk.axis_z));
    const float phi_a = sin_a < 1e-6f ? 0.0f : atan2f(trunk.axis_y, trunk.axis_x);
    const float st = sinf(theta_a);
    const float ct = cosf(theta_a);
    const float sp = sinf(phi_a);
    const float cp = cosf(phi_a);
    setup.axis = {st * cp, st * sp, ct};
    setup.axis_theta = {ct * cp, ct * sp, -st};
    setup.axis_phi = {-sp, cp, 0.0f};  // axis x axis_theta
    return setup;
}

struct TrunkGroundPower {
    float h;
    float v;
};

// to_trunk: propagation toward the trunk; to_ground: from the trunk toward
// the ground; normal: the ground normal there.
VORA_HD inline TrunkGroundPower trunk_ground_bounce(const TrunkGroundSetup& s, Vec3 to_trunk, Vec3 to_ground,
                                                    Vec3 normal) {
    using detail::cross;
    using detail::dot;
    using detail::normalise;
    const float half_pi = 1.5707964f;

    const float mu_g = fmaxf(fabsf(dot(normal, to_ground)), 0.001f);
    const float sin_g = sqrtf(fmaxf(1.0f - mu_g * mu_g, 0.0f));
    const Reflectivity fresnel = fresnel_reflectivity(mu_g, s.soil_eps);
    const float phase_roughness = 2.0f * s.wavenumber * s.rms_height * mu_g;
    const float coherent = expf(-(phase_roughness * phase_roughness));
    const float r_h = fresnel.h * coherent;
    const float r_v = fresnel.v * coherent;

    const detail::DirectionFrame t = detail::direction_frame(to_trunk);
    const detail::DirectionFrame g = detail::direction_frame(to_ground);
    const Vec3 h_i = normalise(cross(s.axis, t.direction));
    const Vec3 v_i = normalise(cross(h_i, t.direction));
    const Vec3 h_s = normalise(cross(s.axis, g.direction));
    const Vec3 v_s = normalise(cross(h_s, g.direction));

    const float psi_i = half_pi - acosf(-detail::clamp_cosine(dot(t.direction, s.axis)));
    const float psi_s = half_pi - acosf(detail::clamp_cosine(dot(g.direction, s.axis)));

    float pix = -dot(t.direction, s.axis_theta);
    float piy = -dot(t.direction, s.axis_phi);
    float psx = dot(g.direction, s.axis_theta);
    float psy = dot(g.direction, s.axis_phi);
    const float li = sqrtf(pix * pix + piy * piy);
    const float ls = sqrtf(psx * psx + psy * psy);
    pix /= li;
    piy /= li;
    psx /= ls;
    psy /= ls;
    float phi = acosf(detail::clamp_cosine(pix * psx + piy * psy));
    if (pix * psy - piy * psx < 0.0f) {
        phi = -phi;
    }

    ComplexF t1;
    ComplexF t2;
    ComplexF t3;
    trunk_cylinder_scattering(&t1, &t2, &t3, s.frequency, s.radius, s.wood_eps, fabsf(psi_i), phi);

    const float sum_sin = sinf(psi_i) + sinf(psi_s);
    float finite_length = 1.0f;
    if (fabsf(sum_sin) >= 0.01f) {
        const float x = sum_sin * s.wavenumber * s.length * 0.5f;
        finite_length = sinf(x) / x;
    }
    const float scale = -(s.length * cosf(psi_s) / (3.1415927f * cosf(psi_i))) * finite_length;

    const ComplexF i_t3 = times_i(t3);
    const ComplexF x1 = t1 * dot(t.v, v_i) + i_t3 * dot(t.v, h_i);
    const ComplexF x2 = t2 * dot(t.v, h_i) - i_t3 * dot(t.v, v_i);
    const ComplexF s_vv = scale * (x1 * dot(g.v, v_s) + x2 * dot(g.v, h_s));
    const ComplexF y1 = t1 * dot(t.h, v_i) + i_t3 * dot(t.h, h_i);
    const ComplexF y2 = t2 * dot(t.h, h_i) - i_t3 * dot(t.h, v_i);
    const ComplexF s_hh = scale * (y1 * dot(g.h, v_s) + y2 * dot(g.h, h_s));

    const float area = fmaxf(4.0f * s.radius * s.radius * mu_g + 2.0f * s.radius * s.length * sin_g, 1e-6f);
    const float eight_pi = 25.132742f;
    return {norm(s_hh) * r_h * eight_pi / area, norm(s_vv) * r_v * eight_pi / area};
}

}  // namespace vora::microwave
