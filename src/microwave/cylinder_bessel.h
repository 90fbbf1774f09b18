#pragma once

// Integer-order Bessel functions for the dielectric cylinder series: J_n of a
// real and of a complex argument by Miller's downward recurrence, Y_0 and Y_1
// of a real argument. Fixed-size caller storage, no allocation.

#include <cmath>

#include "microwave/complex_number.h"
#include "platform/portability.h"

namespace vora::microwave {

// Terms of the modal series: 31 while they suffice, else Wiscombe's
// x + 4.05 x^(1/3) + 2, past which the coefficients decay faster than
// exponentially.
VORA_HD inline int cylinder_term_count(double x) {
    const int wiscombe = static_cast<int>(ceil(x + 4.05 * cbrt(x) + 2.0));
    return wiscombe > 31 ? wiscombe : 31;
}

// Starting order of Miller's recurrence for orders up to highest: at least 20
// above highest, and far enough above the argument to cross the transition
// region of width ~|z|^(1/3) around order |z| (11 widths bring the error of
// the kept orders to double-precision rounding).
VORA_HD inline int miller_start_order(double magnitude, int highest) {
    const int widths = static_cast<int>(ceil(11.0 * cbrt(magnitude)));
    const int past_argument = static_cast<int>(magnitude) + (widths > 20 ? widths : 20);
    return past_argument > highest + 20 ? past_argument : highest + 20;
}

// j[0..highest] = J_n(x), x >= 0 and finite, normalised by
// J_0 + 2 sum J_2k = 1.
VORA_HD inline void bessel_j_real(double x, int highest, double* j) {
    for (int n = 0; n <= highest; ++n) {
        j[n] = 0.0;
    }
    if (x < 1e-12) {
        j[0] = 1.0;
        return;
    }
    const int start = miller_start_order(x, highest);
    double above = 0.0;     // J_{m+1}
    double current = 1e-30; // J_m
    double sum = (start % 2 == 0) ? 2.0 * current : 0.0;
    for (int m = start; m >= 1; --m) {
        const double below = (2.0 * m / x) * current - above;
        above = current;
        current = below;
        const int order = m - 1;
        if (fabs(current) > 1e150) {
            current *= 1e-150;
            above *= 1e-150;
            sum *= 1e-150;
            for (int n = order + 1; n <= highest; ++n) {
                j[n] *= 1e-150;
            }
        }
        if (order <= highest) {
            j[order] = current;
        }
        if (order % 2 == 0) {
            sum += (order == 0 ? 1.0 : 2.0) * current;
        }
    }
    for (int n = 0; n <= highest; ++n) {
        j[n] /= sum;
    }
}

// Y_0(x) and Y_1(x), x > 0: power series below 8, Hankel asymptotic forms
// from 8 on.
VORA_HD inline void bessel_y01(double x, double& y0, double& y1) {
    const double pi = 3.141592653589793;
    const double two_over_pi = 2.0 / pi;
    if (x >= 8.0) {
        const double z = 8.0 / x;
        const double y = z * z;
        const double amplitude = sqrt(two_over_pi / x);
        const double p0 = 1.0 + y * (-0.0010986286 + y * (2.7345104e-5 + y * (-2.0733708e-6 + y * 2.0938872e-7)));
        const double q0 =
            -0.015625 + y * (1.4304888e-4 + y * (-6.9111475e-6 + y * (7.621095e-7 - y * 9.349352e-8)));
        const double p1 = 1.0 + y * (0.00183105 + y * (-3.5163965e-5 + y * (2.4575202e-6 - y * 2.4033702e-7)));
        const double q1 =
            0.046875 + y * (-2.0026909e-4 + y * (8.449199e-6 + y * (-8.822899e-7 + y * 1.05787414e-7)));
        const double phase0 = x - 0.25 * pi;
        const double phase1 = x - 0.75 * pi;
        y0 = amplitude * (p0 * sin(phase0) + z * q0 * cos(phase0));
        y1 = amplitude * (p1 * sin(phase1) + z * q1 * cos(phase1));
        return;
    }
    const double e = 0.5 * x;
    const double q = -e * e;
    double t = 1.0;  // (-e^2)^i / (i!)^2
    double s = 1.0;  // (-e^2)^i / (i! (i+1)!)
    double harmonic = 0.0;
    double j0 = 1.0;
    double j1 = 1.0;
    double a = 1.0;
    double b = 0.0;
    for (int i = 1; i <= 40; ++i) {
        t *= q / (double(i) * i);
        s *= q / (double(i) * (i + 1));
        harmonic += 1.0 / i;
        j0 += t;
        j1 += s;
        a += (1.0 / (i + 1) + 2.0 * harmonic) * s;
        b -= t * harmonic;
        if (fabs(j0) * 1e-12 > fabs(t) && i > 4) {
            break;
        }
    }
    j1 *= e;
    const double log_term = 0.5772156649015329 + log(e);  // Euler's gamma
    y0 = two_over_pi * (log_term * j0 + b);
    y1 = two_over_pi * (log_term * j1 - 1.0 / x) - (e / pi) * a;
}

// j[0..highest] = exp(-|Im z|) J_n(z) for finite complex z. The recurrence is
// normalised by exp(-iz) = J_0 + 2 sum (-i)^n J_n (conjugate phases when
// Im z < 0): its terms add in phase, so no cancellation, and the exponential
// scale keeps lossy, electrically thick arguments in range.
VORA_HD inline void bessel_j_complex_scaled(ComplexD z, int highest, ComplexD* j) {
    for (int n = 0; n <= highest; ++n) {
        j[n] = ComplexD{};
    }
    const double modulus2 = norm(z);
    if (modulus2 < 1e-24) {
        j[0] = ComplexD{1.0, 0.0};
        return;
    }
    const bool upper = z.im >= 0.0;
    // (-i)^n for Im z >= 0, i^n otherwise, indexed by n mod 4.
    const ComplexD phase[4] = {{1.0, 0.0}, {0.0, upper ? -1.0 : 1.0}, {-1.0, 0.0}, {0.0, upper ? 1.0 : -1.0}};
    const ComplexD z_conj_over_modulus2 = conj(z) / modulus2;  // 1 / z

    const int start = miller_start_order(sqrt(modulus2), highest);
    ComplexD above{};
    ComplexD current{1e-30, 0.0};
    ComplexD sum = 2.0 * (phase[start % 4] * current);
    for (int m = start; m >= 1; --m) {
        const ComplexD below = (2.0 * m) * (z_conj_over_modulus2 * current) - above;
        above = current;
        current = below;
        const int order = m - 1;
        if (norm(current) > 1e200) {
            current *= 1e-100;
            above *= 1e-100;
            sum *= 1e-100;
            for (int n = order + 1; n <= highest; ++n) {
                j[n] *= 1e-100;
            }
        }
        if (order <= highest) {
            j[order] = current;
        }
        sum += (order == 0 ? 1.0 : 2.0) * (phase[order % 4] * current);
    }
    const double angle = upper ? -z.re : z.re;
    const ComplexD factor = ComplexD{cos(angle), sin(angle)} / sum;
    for (int n = 0; n <= highest; ++n) {
        j[n] = j[n] * factor;
    }
}

}  // namespace vora::microwave
