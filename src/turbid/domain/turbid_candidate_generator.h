#pragma once

// CPU leaf-sample candidates: an Owen-scrambled Sobol sequence in Gray-code
// order mapped into the owner's box, tested against its closed boundary, with
// de Wit leaf inclinations from a fixed-point inverse cumulative function.

#include <cstdint>
#include <vector>

#include "turbid/domain/turbid_sampling_execution.h"

namespace vora::backend {

// Fills every element in place: element i is candidate index first + i.
void generate_turbid_candidates_embree(const PreparedTurbidSamplingOwner& owner, std::uint32_t first,
                                       std::vector<TurbidSamplingCandidate>& candidates);

TurbidSamplingDebugResult debug_turbid_samples_embree(const TurbidSamplingDebugRequest& request);

// The scrambled 32-bit value of one quasi-random dimension (0, 1, 2, 3 or 5).
std::uint32_t turbid_scrambled_sobol(std::uint32_t index, int dimension, std::uint32_t stream_key);

// Inclination in 32-bit fixed point (m stands for m * (pi/2) / 2^32) whose de Wit
// cumulative value first reaches r; distribution 1 to 4.
std::uint32_t turbid_de_wit_inverse(std::uint8_t distribution, std::uint32_t r);

// Unit leaf normal from the inclination and azimuth draws r3 and r5, in integer
// fixed point up to the final products, so every backend gets the same bits.
void turbid_leaf_normal(std::uint8_t distribution, std::uint32_t r3, std::uint32_t r5, float normal[3]);

// The 32-bit de Wit cumulative function of distribution 1 to 4.
std::uint32_t turbid_de_wit_cumulative(std::uint8_t distribution, std::uint32_t m);

}  // namespace vora::backend
