#pragma once

// A small complex type usable from host and CUDA device code, where
// std::complex is not.

#include <cmath>

#include "platform/portability.h"

namespace vora::microwave {

template <typename T>
struct Complex {
    T re = T(0);
    T im = T(0);
};

using ComplexF = Complex<float>;
using ComplexD = Complex<double>;

template <typename T>
VORA_HD inline Complex<T> operator+(Complex<T> a, Complex<T> b) { return {a.re + b.re, a.im + b.im}; }
template <typename T>
VORA_HD inline Complex<T> operator-(Complex<T> a, Complex<T> b) { return {a.re - b.re, a.im - b.im}; }
template <typename T>
VORA_HD inline Complex<T> operator-(Complex<T> a) { return {-a.re, -a.im}; }
template <typename T>
VORA_HD inline Complex<T> operator*(Complex<T> a, Complex<T> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <typename T>
VORA_HD inline Complex<T> operator*(T s, Complex<T> a) { return {s * a.re, s * a.im}; }
template <typename T>
VORA_HD inline Complex<T> operator*(Complex<T> a, T s) { return {s * a.re, s * a.im}; }
template <typename T>
VORA_HD inline Complex<T> operator/(Complex<T> a, Complex<T> b) {
    const T d = b.re * b.re + b.im * b.im;
    return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
}
template <typename T>
VORA_HD inline Complex<T> operator/(Complex<T> a, T s) { return {a.re / s, a.im / s}; }
template <typename T>
VORA_HD inline Complex<T>& operator+=(Complex<T>& a, Complex<T> b) { return a = a + b; }
template <typename T>
VORA_HD inline Complex<T>& operator*=(Complex<T>& a, T s) { return a = a * s; }

// |z|^2
template <typename T>
VORA_HD inline T norm(Complex<T> z) { return z.re * z.re + z.im * z.im; }

template <typename T>
VORA_HD inline Complex<T> conj(Complex<T> z) { return {z.re, -z.im}; }

// i * z
template <typename T>
VORA_HD inline Complex<T> times_i(Complex<T> z) { return {-z.im, z.re}; }

VORA_HD inline float magnitude(ComplexF z) { return sqrtf(norm(z)); }
VORA_HD inline double magnitude(ComplexD z) { return sqrt(norm(z)); }

// Principal square root: the real part is never negative and the imaginary
// part takes the sign of Im z (a negative zero counts as positive).
VORA_HD inline ComplexF complex_sqrt(ComplexF z) {
    const float r = sqrtf(z.re * z.re + z.im * z.im);
    const float s = z.im < 0.0f ? -1.0f : 1.0f;
    return {sqrtf((r + z.re) * 0.5f), s * sqrtf((r - z.re) * 0.5f)};
}

VORA_HD inline ComplexD complex_sqrt(ComplexD z) {
    const double r = sqrt(z.re * z.re + z.im * z.im);
    const double s = z.im < 0.0 ? -1.0 : 1.0;
    return {sqrt((r + z.re) * 0.5), s * sqrt((r - z.re) * 0.5)};
}

VORA_HD inline ComplexD to_double(ComplexF z) { return {double(z.re), double(z.im)}; }
VORA_HD inline ComplexF to_float(ComplexD z) { return {float(z.re), float(z.im)}; }

}  // namespace vora::microwave
