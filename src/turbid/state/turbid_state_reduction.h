#pragma once

// Leaf-area-weighted statistics of a turbid state per owner group.

#include <cstdint>
#include <span>
#include <vector>

#include "turbid/state/turbid_state_token.h"

namespace vora::backend {

struct TurbidMoments {
    double mean = 0.0;
    double sunlit_mean = 0.0;
    double shaded_mean = 0.0;
    double second_moment = 0.0;
    double variance = 0.0;
};

struct TurbidFieldMoments {
    TurbidStateField field = TurbidStateField::absorbed_sw_top;
    TurbidMoments moments;
};

struct TurbidComponentAggregate {
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    double leaf_area = 0.0;
    std::uint64_t support = 0;
    std::uint64_t converged = 0;
    double p_sun = 0.0;
    std::vector<TurbidFieldMoments> fields;
};

// One group's samples: the state's values at [begin, end) and their weights.
struct TurbidStateGroupSamples {
    std::span<const float> weights;
    std::span<const float> p_sun;
    const TurbidStateBranch& sunlit;
    const TurbidStateBranch& shaded;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Statistics of one group; identifiers are left to the caller.
TurbidComponentAggregate reduce_turbid_state_group(const TurbidStateGroupSamples& group,
                                                   std::span<const TurbidStateField> fields);

// second_moment - mean^2, or 0 where rounding leaves no positive spread.
double turbid_variance(double second_moment, double mean);

// The input checks of the weighted reduction, shared by every backend.
void check_weighted_turbid_input(std::span<const float> values, std::span<const float> weights);

// Moments of values under normalised weights, every sample half sunlit.
TurbidMoments weighted_turbid_reduction(std::span<const float> values, std::span<const float> weights);

}  // namespace vora::backend
