#pragma once

// PCG32 (XSH-RR output, 64-bit LCG state), the generator of every CPU
// renderer. Each unit of independent work seeds its own RNG.

#include <stdint.h>

#include "platform/portability.h"

namespace vora {

struct RNG {
    uint64_t state = 0;
    uint64_t increment = 1;  // always odd

    VORA_HD void seed(uint64_t initstate, uint64_t initseq) {
        state = 0;
        increment = (initseq << 1u) | 1u;
        next();
        state += initstate;
        next();
    }

    VORA_HD uint32_t next() {
        const uint64_t old = state;
        state = old * 6364136223846793005ull + increment;
        const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
        const uint32_t rot = static_cast<uint32_t>(old >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
    }

    // In [0, 1]: outputs from 4294967168 up round to exactly 1.0.
    VORA_HD float uniform() { return static_cast<float>(next()) * 0x1p-32f; }
};

}  // namespace vora
