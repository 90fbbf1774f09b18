#pragma once

// Empirical wet-soil permittivity of Hallikainen et al. (1985): per frequency,
// quadratic polynomials in moisture whose coefficients are linear in the sand
// and clay percentages, interpolated linearly in frequency.

#include "microwave/permittivity.h"
#include "platform/portability.h"

namespace vora::microwave {

// frequency in Hz; sand and clay fractions; volumetric moisture.
VORA_HD inline Permittivity soil_dielectric(float frequency, float sand, float clay, float moisture) {
    constexpr int rows = 9;
    const float frequencies[rows] = {1.4f, 4.0f, 6.0f, 8.0f, 10.0f, 12.0f, 14.0f, 16.0f, 18.0f};
    // a0 a1 a2 b0 b1 b2 c0 c1 c2 for eps', then the same for eps''.
    const float coefficients[rows][18] = {
        {2.862f, -0.012f, 0.001f, 3.803f, 0.462f, -0.341f, 119.006f, -0.5f, 0.633f,
         0.356f, -0.003f, -0.008f, 5.507f, 0.044f, -0.002f, 17.753f, -0.313f, 0.206f},
        {2.927f, -0.012f, -0.001f, 5.505f, 0.371f, 0.062f, 114.826f, -0.389f, -0.547f,
         0.004f, 0.001f, 0.002f, 0.951f, 0.005f, -0.01f, 16.759f, 0.192f, 0.29f},
        {1.993f, 0.002f, 0.015f, 38.086f, -0.176f, -0.633f, 10.72f, 1.256f, 1.522f,
         -0.123f, 0.002f, 0.003f, 7.502f, -0.058f, -0.116f, 2.942f, 0.452f, 0.543f},
        {1.997f, 0.002f, 0.018f, 25.579f, -0.017f, -0.412f, 39.793f, 0.723f, 0.941f,
         -0.201f, 0.003f, 0.003f, 11.266f, -0.085f, -0.155f, 0.194f, 0.584f, 0.581f},
        {2.502f, -0.003f, -0.003f, 10.101f, 0.221f, -0.004f, 77.482f, -0.061f, -0.135f,
         -0.07f, 0.0f, 0.001f, 6.62f, 0.015f, -0.081f, 21.578f, 0.293f, 0.332f},
        {2.2f, -0.001f, 0.012f, 26.473f, 0.013f, -0.523f, 34.333f, 0.284f, 1.062f,
         -0.142f, 0.001f, 0.003f, 11.868f, -0.059f, -0.225f, 7.817f, 0.57f, 0.801f},
        {2.301f, 0.001f, 0.009f, 17.918f, 0.084f, -0.282f, 50.149f, 0.012f, 0.387f,
         -0.096f, 0.001f, 0.002f, 8.583f, -0.005f, -0.153f, 28.707f, 0.297f, 0.357f},
        {2.237f, 0.002f, 0.009f, 15.505f, 0.076f, -0.217f, 48.26f, 0.168f, 0.289f,
         -0.027f, -0.001f, 0.003f, 6.179f, 0.074f, -0.086f, 34.126f, 0.143f, 0.206f},
        {1.912f, 0.007f, 0.021f, 29.123f, -0.19f, -0.545f, 6.96f, 0.822f, 1.195f,
         -0.071f, 0.0f, 0.003f, 6.938f, 0.029f, -0.128f, 29.945f, 0.275f, 0.377f},
    };

    const float ghz = frequency / 1.0e9f;
    float c[18];
    if (ghz >= 18.0f) {
        for (int i = 0; i < 18; ++i) {
            c[i] = coefficients[rows - 1][i];
        }
    } else {
        // Below 1.4 GHz the 1.4-4 GHz segment is extended without a clamp.
        int lo = rows - 2;
        for (int r = 1; r < rows - 1; ++r) {
            if (ghz <= frequencies[r]) {
                lo = r - 1;
                break;
            }
        }
        const float t = (ghz - frequencies[lo]) / (frequencies[lo + 1] - frequencies[lo]);
        for (int i = 0; i < 18; ++i) {
            c[i] = coefficients[lo][i] + (coefficients[lo + 1][i] - coefficients[lo][i]) * t;
        }
    }

    const float sp = 100.0f * sand;
    const float cp = 100.0f * clay;
    const float mv = moisture;
    const float real = (c[0] + c[1] * sp + c[2] * cp) + (c[3] + c[4] * sp + c[5] * cp) * mv +
                       (c[6] + c[7] * sp + c[8] * cp) * mv * mv;
    const float loss = (c[9] + c[10] * sp + c[11] * cp) + (c[12] + c[13] * sp + c[14] * cp) * mv +
                       (c[15] + c[16] * sp + c[17] * cp) * mv * mv;
    return {real, fmaxf(loss, 0.0f)};
}

}  // namespace vora::microwave
