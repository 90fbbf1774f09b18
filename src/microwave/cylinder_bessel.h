#pragma once

// Integer-order Bessel functions for the dielectric cylinder series: J_n of a
// real and of a complex argument by Miller's downward recurrence, Y_0 and Y_1
// of a real argument. Fixed-size caller storage, no allocation. The streams
// hand out J_0, J_1, ... in turn from a few saved recurrence states, with the
// same values as the array forms, in far less storage.

#include <cmath>
#include <type_traits>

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

inline constexpr double miller_real_limit = 1e150;
inline constexpr double miller_real_rescale = 1e-150;
inline constexpr double miller_complex_limit = 1e200;  // on |J|^2
inline constexpr double miller_complex_rescale = 1e-100;

// One downward step of the real recurrence from order m: (above, current)
// = (J_{m+1}, J_m) becomes (J_m, J_{m-1}); true when the pair was rescaled.
VORA_HD inline bool miller_step_real(double x, int m, double& above, double& current) {
    const double below = (2.0 * m / x) * current - above;
    above = current;
    current = below;
    if (fabs(current) > miller_real_limit) {
        current *= miller_real_rescale;
        above *= miller_real_rescale;
        return true;
    }
    return false;
}

// The same for a complex argument, z_inverse = 1 / z.
VORA_HD inline bool miller_step_complex(ComplexD z_inverse, int m, ComplexD& above, ComplexD& current) {
    const ComplexD below = (2.0 * m) * (z_inverse * current) - above;
    above = current;
    current = below;
    if (norm(current) > miller_complex_limit) {
        current *= miller_complex_rescale;
        above *= miller_complex_rescale;
        return true;
    }
    return false;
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
        const int order = m - 1;
        if (miller_step_real(x, m, above, current)) {
            sum *= miller_real_rescale;
            for (int n = order + 1; n <= highest; ++n) {
                j[n] *= miller_real_rescale;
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
        const int order = m - 1;
        if (miller_step_complex(z_conj_over_modulus2, m, above, current)) {
            sum *= miller_complex_rescale;
            for (int n = order + 1; n <= highest; ++n) {
                j[n] *= miller_complex_rescale;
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

// J_0(u), J_1(u), ..., J_highest(u) in turn, each equal to the value of
// bessel_j_real (Value double) or bessel_j_complex_scaled (Value ComplexD),
// highest <= MaxHighest. The first pass keeps the recurrence state at the top
// order of every Block orders; a block is recomputed from its state when the
// stream reaches it, and its values receive the same rescalings and the same
// normalisation as the array forms.
template <typename Value, int MaxHighest, int Block>
class BesselJStream {
    static constexpr bool complex_argument = !std::is_same_v<Value, double>;
    static constexpr int block_count = (MaxHighest + Block) / Block;

public:
    VORA_HD BesselJStream(Value z, int highest) : highest_(highest) {
        if constexpr (complex_argument) {
            const double modulus2 = norm(z);
            tiny_ = modulus2 < 1e-24;
            if (tiny_) {
                return;
            }
            argument_ = conj(z) / modulus2;
            const bool upper = z.im >= 0.0;
            const ComplexD phase[4] = {
                {1.0, 0.0}, {0.0, upper ? -1.0 : 1.0}, {-1.0, 0.0}, {0.0, upper ? 1.0 : -1.0}};
            const int start = miller_start_order(sqrt(modulus2), highest);
            ComplexD sum = 2.0 * (phase[start % 4] * ComplexD{1e-30, 0.0});
            first_pass(start, ComplexD{}, ComplexD{1e-30, 0.0}, sum, phase);
            const double angle = upper ? -z.re : z.re;
            normaliser_ = ComplexD{cos(angle), sin(angle)} / sum;
        } else {
            tiny_ = z < 1e-12;
            if (tiny_) {
                return;
            }
            argument_ = z;
            const int start = miller_start_order(z, highest);
            double sum = (start % 2 == 0) ? 2.0 * 1e-30 : 0.0;
            first_pass(start, 0.0, 1e-30, sum, nullptr);
            normaliser_ = sum;
        }
    }

    // The next order's value, starting at order 0.
    VORA_HD Value next() {
        const int n = next_order_++;
        if (tiny_) {
            Value v{};
            if (n == 0) {
                if constexpr (complex_argument) {
                    v = ComplexD{1.0, 0.0};
                } else {
                    v = 1.0;
                }
            }
            return v;
        }
        const int b = n / Block;
        if (b != loaded_block_) {
            load_block(b);
        }
        return values_[n - b * Block];
    }

private:
    VORA_HD static bool step(Value argument, int m, Value& above, Value& current) {
        if constexpr (complex_argument) {
            return miller_step_complex(argument, m, above, current);
        } else {
            return miller_step_real(argument, m, above, current);
        }
    }

    static constexpr double rescale = complex_argument ? miller_complex_rescale : miller_real_rescale;

    VORA_HD void first_pass(int start, Value above, Value current, Value& sum, const ComplexD* phase) {
        for (int m = start; m >= 1; --m) {
            const int order = m - 1;
            if (step(argument_, m, above, current)) {
                sum *= rescale;
                ++rescales_;
            }
            if (order <= highest_ && (order == highest_ || order % Block == Block - 1)) {
                const int b = order / Block;
                above_[b] = above;
                current_[b] = current;
                rescales_at_[b] = rescales_;
            }
            if constexpr (complex_argument) {
                sum += (order == 0 ? 1.0 : 2.0) * (phase[order % 4] * current);
            } else if (order % 2 == 0) {
                sum += (order == 0 ? 1.0 : 2.0) * current;
            }
        }
    }

    VORA_HD void load_block(int b) {
        const int low = b * Block;
        const int high = low + Block - 1 < highest_ ? low + Block - 1 : highest_;
        Value above = above_[b];
        Value current = current_[b];
        int rescales = rescales_at_[b];
        values_[high - low] = current;
        for (int m = high; m >= low + 1; --m) {
            const int order = m - 1;
            if (step(argument_, m, above, current)) {
                ++rescales;
                for (int n = order + 1; n <= high; ++n) {
                    values_[n - low] *= rescale;
                }
            }
            values_[order - low] = current;
        }
        for (int n = low; n <= high; ++n) {
            Value& v = values_[n - low];
            for (int r = rescales; r < rescales_; ++r) {
                v *= rescale;
            }
            if constexpr (complex_argument) {
                v = v * normaliser_;
            } else {
                v /= normaliser_;
            }
        }
        loaded_block_ = b;
    }

    int highest_;
    bool tiny_ = false;
    Value argument_{};    // x, or 1 / z
    Value normaliser_{};  // the sum to divide by, or the factor to multiply by
    int rescales_ = 0;
    int next_order_ = 0;
    int loaded_block_ = -1;
    Value above_[block_count];
    Value current_[block_count];
    int rescales_at_[block_count];
    Value values_[Block];
};

}  // namespace vora::microwave
