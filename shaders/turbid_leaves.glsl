// Steps of a photon among leaves shared by the backward and forward ray-query
// shaders: the leaf normal a photon meets (leaf_normal_sampling.h) and the
// band-averaged leaf BSDF sample (bsdf.h). The includer provides rng_uniform(),
// PI, INV_PI, params, MaterialRecord, sample_cosine_hemisphere(),
// sample_diffuse_transmitting() and a parameter block p with bands, or
// defines LEAF_NORMALS_ONLY and provides rng_uniform() and PI alone.

// ---- leaf_normal_sampling.h ------------------------------------------------
float sample_de_wit_inclination(int type) {
    const float k = (type == 1 || type == 2) ? 2.0 : 4.0;
    const float sign = (type == 1 || type == 4) ? 1.0 : -1.0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const float theta = rng_uniform() * (0.5 * PI);
        const float accept = rng_uniform();
        if (0.5 * (1.0 + sign * cos(k * theta)) >= accept) return theta;
    }
    return 0.0;
}

float sample_leaf_inclination(int type) {
    if (type >= 1 && type <= 4) return sample_de_wit_inclination(type);
    if (type == 5) return rng_uniform() * (0.5 * PI);
    return acos(rng_uniform());
}

vec3 sample_met_leaf_normal(int type, vec3 d) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        const float theta = sample_leaf_inclination(type);
        const float phi = rng_uniform() * (2.0 * PI);
        const float sin_theta = sin(theta);
        const vec3 n = vec3(sin_theta * cos(phi), sin_theta * sin(phi), cos(theta));
        if (abs(dot(d, n)) >= rng_uniform()) return n;
    }
    return vec3(0.0, 0.0, 1.0);
}

#ifndef LEAF_NORMALS_ONLY
// ---- bsdf.h: sample_bsdf_band_averaged -------------------------------------
void sample_bsdf_band_averaged(MaterialRecord m, bool back_face, vec3 u, out vec3 wi, out float pdf) {
    if (m.type != 13u) {
        if (m.type == 0u || m.type == 1u) {
            wi = sample_cosine_hemisphere(u.x, u.y);
            pdf = max(wi.z, 0.0) * INV_PI;
        } else {
            wi = vec3(0.0, 0.0, 1.0);
            pdf = 1.0;
        }
        return;
    }
    float rho = 0.0;
    float tau = 0.0;
    for (int b = 0; b < p.bands; ++b) {
        rho += params[m.offset + (back_face ? p.bands : 0) + b];
        tau += params[m.offset + 2 * p.bands + b];
    }
    const float inv_bands = 1.0 / float(p.bands);
    sample_diffuse_transmitting(rho * inv_bands, tau * inv_bands, u, wi, pdf);
}
#endif

// ---- turbid_backward_tracer.cpp --------------------------------------------
// Stages of the loop in main(): the first four trace one ray each, the rest
// are the steps that follow without a ray. Every step is written once, so
