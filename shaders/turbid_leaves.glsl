// Steps of a photon among leaves shared by the backward and forward ray-query
// shaders: periodic tile faces (src/physics/periodic_tile.h), the leaf normal a
// photon meets (leaf_normal_sampling.h) and the band-averaged leaf BSDF sample
// (bsdf.h). The includer provides rng_uniform(), PI, INV_PI, params,
// MaterialRecord, sample_cosine_hemisphere(), sample_diffuse_transmitting()
// and a parameter block p with tile_x, tile_y and bands.

// ---- periodic_tile.h -------------------------------------------------------
float tile_exit_distance(vec3 origin, vec3 dir, out int axis) {
    const float none = 1e16;
    float distance = none;
    axis = -1;
    if (p.tile_x <= 0.0 || p.tile_y <= 0.0) return distance;
    if (abs(dir.x) > 1e-8) {
        const float a = -origin.x / dir.x;
        if (a > 1e-4) {
            distance = min(a, none);
            if (a < none) axis = 0;
        }
        const float b = (p.tile_x - origin.x) / dir.x;
        if (b > 1e-4 && b < distance) { distance = b; axis = 0; }
    }
    if (abs(dir.y) > 1e-8) {
        const float c = -origin.y / dir.y;
        const float e = (p.tile_y - origin.y) / dir.y;
        if (c > 1e-4 && c < distance) { distance = c; axis = 1; }
        if (e > 1e-4 && e < distance) { distance = e; axis = 1; }
    }
    return distance;
}

vec3 wrap_to_opposite_face(vec3 o, vec3 d, float distance, int axis) {
    vec3 q = o + distance * d;
    if (axis == 0) {
        q.x += d.x > 0.0 ? -p.tile_x : p.tile_x;
    } else {
        q.y += d.y > 0.0 ? -p.tile_y : p.tile_y;
    }
    return q;
}

// Only the top of the scene is known here: a ray below it heading down goes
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

// ---- turbid_backward_tracer.cpp --------------------------------------------
// Stages of the loop in main(): the first four trace one ray each, the rest
// are the steps that follow without a ray. Every step is written once, so
