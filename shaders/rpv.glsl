// The Rahman-Pinty-Verstraete surface of physics/bsdf.h: its reflectance
// factor and its directional-hemispherical albedo.
float rpv_phase(float theta, float cos_phase) {
    const float o = 1.0 + theta * theta + 2.0 * theta * cos_phase;
    return (1.0 - theta * theta) / (o * sqrt(max(o, 1e-6)));
}
float rpv_tangent(float mu, float sine) { return abs(mu) < 1e-6 ? 0.0 : sine / mu; }
float rpv_hot_spot(float rho_c, float tan_o, float tan_i, float cos_phi) {
    const float g = sqrt(max(tan_o * tan_o + tan_i * tan_i - 2.0 * tan_o * tan_i * cos_phi, 0.0));
    return 1.0 + (1.0 - rho_c) / (1.0 + g);
}
float rpv_reflectance_factor(float rho0, float k, float theta, float rho_c, vec3 wo, vec3 wi) {
    const float mu_o = wo.z;
    const float mu_i = wi.z;
    const float minnaert = pow(mu_o, k - 1.0) * pow(mu_i, k - 1.0);
    const float phase = rpv_phase(theta, dot(wo, wi));
    const float sin_o = sqrt(max(1.0 - mu_o * mu_o, 0.0));
    const float sin_i = sqrt(max(1.0 - mu_i * mu_i, 0.0));
    float cos_phi = 0.0;
    if (sin_o > 1e-6 && sin_i > 1e-6) {
        cos_phi = (wo.x / sin_o) * (wi.x / sin_i) + (wo.y / sin_o) * (wi.y / sin_i);
        cos_phi = min(max(cos_phi, -1.0), 1.0);
    }
    const float hot_spot = rpv_hot_spot(rho_c, rpv_tangent(mu_o, sin_o), rpv_tangent(mu_i, sin_i), cos_phi);
    return max(0.0, rho0 * minnaert * phase * hot_spot);
}

// The RPV albedo quadrature (rpv_albedo_quadrature in C++): Gauss-Legendre in
// mu_i on each non-empty half of [0, 1] split at mu_o, mapped by u^2 (3 - 2u),
// and in the relative azimuth on [0, pi]; the fine rule has 12 x 12 points,
// the coarse rule of the thermal scale 8 x 6.
const float GL_ABSCISSA[6] = float[](1.252334085e-01, 3.678314990e-01, 5.873179543e-01,
                                     7.699026742e-01, 9.041172564e-01, 9.815606342e-01);
const float GL_WEIGHT[6] = float[](2.491470458e-01, 2.334925365e-01, 2.031674267e-01,
                                   1.600783285e-01, 1.069393260e-01, 4.717533639e-02);
const float GL_AZIMUTH_SINE[6] = float[](1.954499013e-01, 5.461726500e-01, 7.971480303e-01,
                                         9.353899810e-01, 9.886793974e-01, 9.995805585e-01);
const float GL8_ABSCISSA[4] = float[](1.834346425e-01, 5.255324099e-01, 7.966664774e-01, 9.602898565e-01);
const float GL8_WEIGHT[4] = float[](3.626837834e-01, 3.137066459e-01, 2.223810345e-01, 1.012285363e-01);
const float GL6_WEIGHT[3] = float[](4.679139346e-01, 3.607615730e-01, 1.713244924e-01);
const float GL6_AZIMUTH_SINE[3] = float[](3.661070241e-01, 8.617074992e-01, 9.943791469e-01);
float rpv_albedo_quadrature(float rho0, float k, float theta, float rho_c, float mu_o, bool coarse) {
    if (!(mu_o > 0.0)) return 0.0;
    const int n = coarse ? 4 : 6;
    const int a = coarse ? 3 : 6;
    mu_o = min(mu_o, 1.0);
    const float sin_o = sqrt(max(1.0 - mu_o * mu_o, 0.0));
    const float tan_o = rpv_tangent(mu_o, sin_o);
    float sum = 0.0;
    for (int segment = 0; segment < 2; ++segment) {
        const float start = segment == 0 ? 0.0 : mu_o;
        const float len = segment == 0 ? mu_o : 1.0 - mu_o;
        if (!(len > 0.0)) continue;
        for (int j = 0; j < 2 * n; ++j) {
            const int jj = j < n ? n - 1 - j : j - n;
            const float t = (j < n ? -1.0 : 1.0) * (coarse ? GL8_ABSCISSA[jj] : GL_ABSCISSA[jj]);
            const float w = 0.5 * (coarse ? GL8_WEIGHT[jj] : GL_WEIGHT[jj]);
            const float u = 0.5 * (1.0 + t);
            const float mu_i = start + len * u * u * (3.0 - 2.0 * u);
            const float d_mu = len * 6.0 * u * (1.0 - u) * w;
            if (!(mu_i > 0.0)) continue;
            const float sin_i = sqrt(max(1.0 - mu_i * mu_i, 0.0));
            const float tan_i = rpv_tangent(mu_i, sin_i);
            float azimuths = 0.0;
            for (int m = 0; m < 2 * a; ++m) {
                const int mm = m < a ? a - 1 - m : m - a;
                const float cos_phi = (m < a ? 1.0 : -1.0) * (coarse ? GL6_AZIMUTH_SINE[mm] : GL_AZIMUTH_SINE[mm]);
                const float phase = rpv_phase(theta, mu_o * mu_i + sin_o * sin_i * cos_phi);
                const float value = rho0 * phase * rpv_hot_spot(rho_c, tan_o, tan_i, cos_phi);
                azimuths += (coarse ? GL6_WEIGHT[mm] : GL_WEIGHT[mm]) * max(value, 0.0);
            }
            sum += d_mu * pow(mu_i, k) * azimuths;
        }
    }
    return pow(mu_o, k - 1.0) * sum;
}

// rpv_albedo(): the mean weight that cosine sampling gives a photon reflected
// at the cosine mu_o, by the fine rule.
float rpv_albedo(float rho0, float k, float theta, float rho_c, float mu_o) {
    return rpv_albedo_quadrature(rho0, k, theta, rho_c, mu_o, false);
}

// rpv_shape_albedo(): rpv_albedo() for rho0 = 1 by the coarse rule.
float rpv_shape_albedo(float k, float theta, float rho_c, float mu_o) {
    return rpv_albedo_quadrature(1.0, k, theta, rho_c, mu_o, true);
}

// The last rpv_shape_albedo() of a loop over the bands at one hit, reused
// while mu_o, k, Theta and rho_c stay the same.
struct RpvShapeMemo {
    float mu_o;
    float k;
    float theta;
    float rho_c;
    float value;
};
RpvShapeMemo rpv_shape_memo() { return RpvShapeMemo(-1.0, 0.0, 0.0, 0.0, 0.0); }
float rpv_shape_albedo(float k, float theta, float rho_c, float mu_o, inout RpvShapeMemo memo) {
    if (!(memo.mu_o == mu_o && memo.k == k && memo.theta == theta && memo.rho_c == rho_c)) {
        memo = RpvShapeMemo(mu_o, k, theta, rho_c, rpv_shape_albedo(k, theta, rho_c, mu_o));
    }
    return memo.value;
}
