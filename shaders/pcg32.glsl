// PCG32 of src/physics/rng.h on (low, high) 32-bit words, shared by the
// ray-query shaders.

// ---- rng.h: PCG32 with the 64-bit state in (low, high) words -------------
uvec2 add64(uvec2 a, uvec2 b) {
    uint carry;
    uint lo = uaddCarry(a.x, b.x, carry);
    return uvec2(lo, a.y + b.y + carry);
}
uvec2 mul64(uvec2 a, uvec2 b) {
    uint hi, lo;
    umulExtended(a.x, b.x, hi, lo);
    return uvec2(lo, hi + a.x * b.y + a.y * b.x);
}
uvec2 shr64(uvec2 a, uint n) {
    return n >= 32u ? uvec2(a.y >> (n - 32u), 0u) : uvec2((a.x >> n) | (n == 0u ? 0u : a.y << (32u - n)), a.y >> n);
}
uvec2 rng_state;
uvec2 rng_increment;
uint rng_next() {
    const uvec2 old = rng_state;
    rng_state = add64(mul64(old, uvec2(0x4C957F2Du, 0x5851F42Du)), rng_increment);
    const uvec2 s = shr64(old, 18u);
    const uint xorshifted = shr64(uvec2(s.x ^ old.x, s.y ^ old.y), 27u).x;
    const uint rot = old.y >> 27u;
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}
void rng_seed(uvec2 initstate, uvec2 initseq) {
    rng_state = uvec2(0u);
    rng_increment = uvec2((initseq.x << 1u) | 1u, (initseq.y << 1u) | (initseq.x >> 31u));
    rng_next();
    rng_state = add64(rng_state, initstate);
    rng_next();
}
float rng_uniform() { return float(rng_next()) * 2.3283064365386963e-10; }
