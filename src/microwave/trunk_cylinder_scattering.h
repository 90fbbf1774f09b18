#pragma once

// Scattering amplitudes of an infinitely long homogeneous dielectric circular
// cylinder under oblique plane-wave incidence (exp(-i w t) convention), by the
// exact modal series in Bessel and Hankel functions.

#include <cmath>

#include "microwave/complex_number.h"
#include "microwave/cylinder_bessel.h"
#include "platform/portability.h"

namespace vora::microwave {

// Largest number of modal terms; it covers outside arguments k a cos(psi) up
// to about 1150.
inline constexpr int cylinder_max_terms = 1200;
// Orders of the Bessel streams recomputed at a time: the streams' storage
// (about 2.6 kB for both) is least near this block length.
inline constexpr int cylinder_stream_block = 48;
// Inside arguments beyond this are refused (the recurrence length grows with it).
inline constexpr double cylinder_max_inside_argument = 1.0e6;

namespace detail {

VORA_HD inline void set_all(ComplexF* t1, ComplexF* t2, ComplexF* t3, float value) {
    *t1 = ComplexF{value, value};
    *t2 = ComplexF{value, value};
    *t3 = ComplexF{value, value};
}

}  // namespace detail

// frequency in Hz, radius in m; eps the wood permittivity (the sign of its
// imaginary part is ignored: the loss is taken as positive); psi the incidence
// angle from the plane normal to the axis; phi the azimuth of the scattered
// direction about the axis relative to the incident one.
// T1 couples the components in the plane of the axis and the propagation
// direction, T2 those perpendicular to it, T3 the cross-polarised coupling.
// Inputs outside the tables' reach (or not finite) give NaN amplitudes.
VORA_HD inline void trunk_cylinder_scattering(ComplexF* t1, ComplexF* t2, ComplexF* t3, float frequency,
                                              float radius, ComplexF eps, float psi, float phi) {
    detail::set_all(t1, t2, t3, 0.0f);
    const double pi = 3.141592653589793;
    const double sin_psi = sin(double(psi));
    const double cos_psi = cos(double(psi));
    if (fabs(cos_psi) < 1e-6) {
        return;
    }

    const double k = 6.283185307179586 * double(frequency) / 2.998e8;
    const double ka = k * double(radius);
    const double u0 = ka * cos_psi;
    const ComplexD epsilon{double(eps.re), fabs(double(eps.im))};
    if (epsilon.re == 1.0 && epsilon.im == 0.0) {
        return;  // no contrast, no scattered field
    }
    if (u0 == 0.0) {
        return;  // no cylinder, or a static field
    }
    const ComplexD inner{epsilon.re - sin_psi * sin_psi, epsilon.im};  // eps - sin^2(psi)
    const ComplexD w = complex_sqrt(inner);
    const ComplexD u1 = ka * w;
    const bool in_reach = u0 > 0.0 && u0 < 1e6 && magnitude(u1) < cylinder_max_inside_argument;
    const int terms = in_reach ? cylinder_term_count(u0) : 0;
    if (!in_reach || terms > cylinder_max_terms) {
        detail::set_all(t1, t2, t3, NAN);
        return;
    }

    BesselJStream<double, cylinder_max_terms, cylinder_stream_block> j_out(u0, terms);
    // Scaled by exp(-|Im u1|): the coefficients are ratios of terms of equal degree in it.
    BesselJStream<ComplexD, cylinder_max_terms, cylinder_stream_block> j_in(u1, terms);
    double jo_next = j_out.next();
    ComplexD ji_next = j_in.next();
    double y_current = 0.0;
    double y_next = 0.0;
    bessel_y01(u0, y_current, y_next);

    const ComplexD one{1.0, 0.0};
    const double inv_cos = 1.0 / cos_psi;
    const ComplexD coupling = (sin_psi / ka) * (one / inner - ComplexD{inv_cos * inv_cos, 0.0});
    const ComplexD inv_w = one / w;
    const ComplexD eps_over_w = epsilon / w;
    const ComplexD inv_u1 = one / u1;

    ComplexD sum1{};
    ComplexD sum2{};
    ComplexD sum3{};
    for (int n = 0; n < terms; ++n) {
        // Past this the order's coefficients are O(J_n / Y_n), far below any
        // term already summed.
        if (!(fabs(y_next) < 1e60)) {
            break;
        }
        const double order = double(n);
        const double jo = jo_next;
        jo_next = j_out.next();
        const double jo_d = order / u0 * jo - jo_next;
        const ComplexD ho{jo, y_current};
        const ComplexD ho_d{jo_d, order / u0 * y_current - y_next};
        const ComplexD ji = ji_next;
        ji_next = j_in.next();
        const ComplexD ji_d = order * (inv_u1 * ji) - ji_next;
        const ComplexD cn = order * coupling;

        const ComplexD a1 = inv_w * ho * ji_d - inv_cos * (ho_d * ji);
        const ComplexD a2 = eps_over_w * ho * ji_d - inv_cos * (ho_d * ji);
        const ComplexD a1j = inv_w * ji_d * jo - inv_cos * (ji * jo_d);
        const ComplexD a2j = eps_over_w * ji_d * jo - inv_cos * (ji * jo_d);
        const ComplexD chj = cn * ho * ji;
        const ComplexD a1a2 = a1 * a2;
        const ComplexD chj2 = chj * chj;
        const ComplexD den = a1a2 - chj2;

        // Scale-free test for a vanishing denominator.
        if (norm(den) > 1e-60 * (norm(a1a2) + norm(chj2))) {
            const ComplexD ji2 = ji * ji;
            const ComplexD common = cn * cn * ho * ji2 * jo;
            const ComplexD an = (common - a2 * a1j) / den;
            const ComplexD bn = (common - a1 * a2j) / den;
            const double sign = (n % 2 == 0) ? 1.0 : -1.0;
            const double weight = (n == 0) ? 1.0 : 2.0;
            const double cos_n = cos(order * double(phi));
            const double sin_n = sin(order * double(phi));
            sum1 += (sign * weight * cos_n) * bn;
            sum2 += (sign * weight * cos_n) * an;
            if (n >= 1) {
                const ComplexD cn_coef = times_i((2.0 / (pi * u0) * inv_cos) * (cn * ji2 / den));
                sum3 += times_i((sign * 2.0 * sin_n) * cn_coef);
            }
        }

        const double y_following = (2.0 * (order + 1.0) / u0) * y_next - y_current;
        y_current = y_next;
        y_next = y_following;
    }
    *t1 = to_float(sum1);
    *t2 = to_float(sum2);
    *t3 = to_float(sum3);
}

}  // namespace vora::microwave
