/*
 * Computes leaf-area-weighted moments of state columns. reduce_turbid_state_group weights each
 * sample by its share of the group's area and splits it into sunlit and shaded parts by p_sun.
 * weighted_turbid_reduction does the same for one plain column with no split. Both clamp the
 * variance through turbid_variance.
 */
#include "turbid/state/turbid_state_reduction.h"

#include <cmath>
#include <stdexcept>

namespace vora::backend {
TurbidComponentAggregate reduce_turbid_state_group(const TurbidStateGroupSamples& group,
                                                   std::span<const TurbidStateField> fields) {
    TurbidComponentAggregate aggregate;
    double area = 0.0;
    for (std::uint64_t i = group.begin; i < group.end; ++i) {
        area += static_cast<double>(group.weights[i]);
        // A sample counts as converged only when both its sunlit and shaded branches are.
        if (group.sunlit.converged[i] != 0 && group.shaded.converged[i] != 0) {
            aggregate.converged += 1;
        }
    }
    aggregate.leaf_area = area;
    aggregate.support = group.end - group.begin;
    double p_sun = 0.0;
    for (std::uint64_t i = group.begin; i < group.end; ++i) {
        // The group's sunlit fraction is the area-weighted mean of the per-sample p_sun.
        p_sun += static_cast<double>(group.weights[i]) / area * static_cast<double>(group.p_sun[i]);
    }
    aggregate.p_sun = p_sun;
    aggregate.fields.reserve(fields.size());
    for (const TurbidStateField field : fields) {
        const std::vector<float>& sunlit = group.sunlit.column(field);
        const std::vector<float>& shaded = group.shaded.column(field);
        double mean = 0.0;
        double second = 0.0;
        double sunlit_sum = 0.0;
        double shaded_sum = 0.0;
        for (std::uint64_t i = group.begin; i < group.end; ++i) {
            const double wn = static_cast<double>(group.weights[i]) / area;
            const double p = group.p_sun[i];
            const double s = sunlit[i];
            const double h = shaded[i];
            // Each sample mixes its two branch values by p. With weight share 0.5, p 0.4, s 10 and
            // h 20, it adds 0.5 * (4 + 12) = 8.
            mean += wn * (p * s + (1.0 - p) * h);
            second += wn * (p * s * s + (1.0 - p) * h * h);
            sunlit_sum += p * wn * s;
            shaded_sum += (1.0 - p) * wn * h;
        }
        TurbidFieldMoments moments{field, {}};
        moments.moments.mean = mean;
        moments.moments.second_moment = second;
        // The sunlit mean divides by the group's mean sunlit fraction. When that fraction is 0,
        // every p is 0, so the sum is already 0 and is returned as it is. The shaded mean is
        // handled the same way at 1.
        moments.moments.sunlit_mean = p_sun > 0.0 ? sunlit_sum / p_sun : sunlit_sum;
        moments.moments.shaded_mean = p_sun < 1.0 ? shaded_sum / (1.0 - p_sun) : shaded_sum;
        moments.moments.variance = turbid_variance(second, mean);
        aggregate.fields.push_back(moments);
    }
    return aggregate;
}

// A rounding residue below zero, or a NaN, reads as no spread.
double turbid_variance(double second_moment, double mean) {
    // With second moment 5 and mean 2.2 this gives 5 - 4.84 = 0.16.
    const double variance = second_moment - mean * mean;
    return variance > 0.0 ? variance : 0.0;
}

void check_weighted_turbid_input(std::span<const float> values, std::span<const float> weights) {
    if (values.empty() || values.size() != weights.size()) {
        throw std::invalid_argument("weighted Turbid reduction requires equally-sized values/weights");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // isfinite rejects NaN and infinities, and the negated comparison rejects zero and
        // negative weights.
        if (!std::isfinite(values[i]) || !std::isfinite(weights[i]) || !(weights[i] > 0.0f)) {
            throw std::invalid_argument("weighted Turbid reduction input must be finite and positive");
        }
    }
}

TurbidMoments weighted_turbid_reduction(std::span<const float> values, std::span<const float> weights) {
    check_weighted_turbid_input(values, weights);
    double total = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        total += static_cast<double>(weights[i]);
    }
    if (!(total > 0.0)) {
        throw std::invalid_argument("weighted Turbid reduction area is zero");
    }
    TurbidMoments moments;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // c is the value times its normalised weight, so value * c adds w * v^2 / total to the
        // second moment.
        const double c = static_cast<double>(weights[i]) / total * static_cast<double>(values[i]);
        moments.mean += c;
        moments.second_moment += static_cast<double>(values[i]) * c;
    }
    moments.variance = turbid_variance(moments.second_moment, moments.mean);
    // Without a sunlit split, both branch means equal the overall mean.
    moments.sunlit_mean = moments.mean;
    moments.shaded_mean = moments.mean;
    return moments;
}

}  // namespace vora::backend
