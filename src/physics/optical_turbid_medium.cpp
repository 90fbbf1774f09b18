/*
 * Validates optical turbid-medium parameters into per-medium records, each carrying a precomputed
 * table of the leaf-area projection G over view zenith angles for its leaf-angle distribution. The
 * tables are built once, from the inclination densities and the azimuth-averaged projection
 * kernel, and shared through optical_lad_projection_tables(). Validation copies a medium's row
 * into its record and links each medium back to a material that names it. Per-material extinction
 * and a majorant record over all media are then derived from those records.
 */
#include "physics/optical_turbid_medium.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/number_text.h"

namespace vora {
namespace {

constexpr double two_over_pi = 0.6366197723675814;
constexpr double pi = 3.141592653589793;
// Midpoint steps over leaf inclination on [0, pi/2]; each table entry sums this many
// kernel-times-density products, each weighted by one step width.
constexpr int inclination_steps = 4096;

// Density of the leaf inclination on [0, pi/2] of each distribution.
double leaf_inclination_density(int type, double theta) {
    switch (static_cast<LeafAngleDistribution>(type)) {
        case LeafAngleDistribution::spherical:
            return std::sin(theta);
        case LeafAngleDistribution::planophile:
            return two_over_pi * (1.0 + std::cos(2.0 * theta));
        case LeafAngleDistribution::erectophile:
            return two_over_pi * (1.0 - std::cos(2.0 * theta));
        case LeafAngleDistribution::plagiophile:
            return two_over_pi * (1.0 - std::cos(4.0 * theta));
        case LeafAngleDistribution::extremophile:
            return two_over_pi * (1.0 + std::cos(4.0 * theta));
        case LeafAngleDistribution::uniform:
            break;
    }
    // Reached by uniform and by any type value outside the enumeration: the constant 2/pi. Each
    // density integrates to 1 on [0, pi/2]; for example 2/pi (1 + cos 2theta) gives 2/pi times
    // pi/2 = 1.
    return two_over_pi;
}

// Mean projection over leaf azimuth of a leaf inclined by theta_l onto a view
// direction of zenith angle theta_v.
double projection_kernel(double cos_v, double sin_v, double theta_l) {
    const double g = cos_v * std::cos(theta_l);
    const double b = sin_v * std::sin(theta_l);
    // When g >= b the leaf presents the same side to the view at every azimuth, so the azimuth
    // mean of the projection is g itself. At nadir sin_v is 0, so b is 0 and the result is
    // cos(theta_l).
    if (g >= b) {
        return g;
    }
    const double gap = b * b - g * g;
    const double root = gap <= 0.0 ? 0.0 : std::sqrt(gap);
    // The min keeps the asin argument within its domain when rounding pushes g/b just past 1.
    return two_over_pi * (g * std::asin(std::min(g / b, 1.0)) + root);
}

OpticalLadProjectionTables build_projection_tables() {
    const double d_theta = (pi / 2.0) / inclination_steps;
    OpticalLadProjectionTables tables{};
    for (int type = 0; type < optical_leaf_angle_type_count; ++type) {
        for (int k = 0; k < optical_projection_angle_count; ++k) {
            // Row k is the view zenith of k degrees. For spherical at k = 0 the kernel is
            // cos(theta_l), so the sum approximates the integral of cos times sin over [0, pi/2],
            // which is 0.5.
            const double theta_v = k * pi / 180.0;
            const double sin_v = std::sin(theta_v);
            const double cos_v = std::cos(theta_v);
            double sum = 0.0;
            for (int l = 0; l < inclination_steps; ++l) {
                const double theta_l = (l + 0.5) * d_theta;
                sum += projection_kernel(cos_v, sin_v, theta_l) * leaf_inclination_density(type, theta_l);
            }
            tables[type][k] = static_cast<float>(sum * d_theta);
        }
    }
    return tables;
}

}  // namespace

const OpticalLadProjectionTables& optical_lad_projection_tables() {
    // Built on the first call and kept for the rest of the program. C++ runs this initialization
    // once, even when the first callers are concurrent.
    static const OpticalLadProjectionTables tables = build_projection_tables();
    return tables;
}

ValidatedOpticalTurbidMedia validate_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                          const std::vector<std::int32_t>& leaf_angle_types,
                                                          const std::vector<std::int32_t>& orientations,
                                                          const std::vector<float>& leaf_characteristic_lengths,
                                                          const std::vector<std::int32_t>& material_medium_ids,
                                                          std::uint64_t material_count) {
    const std::size_t n = leaf_area_density.size();
    if (leaf_angle_types.size() != n || orientations.size() != n || leaf_characteristic_lengths.size() != n) {
        throw std::invalid_argument("Optical turbid-medium parameter arrays must have equal length.");
    }
    if (material_medium_ids.size() != material_count) {
        throw std::invalid_argument("material_medium_ids length must equal the material count.");
    }
    ValidatedOpticalTurbidMedia result;
    result.media.resize(n);
    result.material_medium_ids = material_medium_ids;
    const OpticalLadProjectionTables& tables = optical_lad_projection_tables();
    for (std::size_t j = 0; j < n; ++j) {
        if (!std::isfinite(leaf_area_density[j]) || leaf_area_density[j] < 0.0f) {
            throw std::invalid_argument("Optical turbid-medium leaf area density must be finite and >= 0.");
        }
        if (!std::isfinite(leaf_characteristic_lengths[j]) || leaf_characteristic_lengths[j] < 0.0f) {
            throw std::invalid_argument("Optical turbid-medium leaf characteristic length must be finite and >= 0.");
        }
        // The largest leaves reach 2-3 m: one larger than 5 m is a size in cm or mm.
        if (leaf_characteristic_lengths[j] > 5.0f) {
            throw std::invalid_argument(
                "Optical turbid-medium leaf characteristic length is outside its domain: "
                "leaf_characteristic_lengths must be within [0, 5] (m, not cm or mm), not " +
                number_text(leaf_characteristic_lengths[j]) + " (medium " + std::to_string(j) + ")");
        }
        const std::int32_t type = leaf_angle_types[j];
        // The unsigned cast turns a negative type into a large value, so this one comparison
        // rejects values below 0 as well as those at or past the count.
        if (static_cast<std::uint32_t>(type) >= static_cast<std::uint32_t>(optical_leaf_angle_type_count)) {
            throw std::invalid_argument("Optical turbid-medium leaf angle type must be in [0, 5].");
        }
        if (orientations[j] != -1 && orientations[j] != 1) {
            throw std::invalid_argument("Optical turbid-medium orientation must be -1 or 1.");
        }
        OpticalTurbidMediumData& record = result.media[j];
        record.leaf_area_density = leaf_area_density[j];
        record.leaf_characteristic_length = leaf_characteristic_lengths[j];
        record.leaf_angle_type = type;
        record.orientation = orientations[j];
        // Stays -1 unless a material in material_medium_ids names this medium in the loop below.
        record.material_id = -1;
        for (int k = 0; k < optical_projection_angle_count; ++k) {
            record.projection_g[k] = tables[type][k];
        }
    }
    const auto medium_count = static_cast<std::int64_t>(n);
    for (std::size_t i = 0; i < material_medium_ids.size(); ++i) {
        const std::int32_t id = material_medium_ids[i];
        if (id < -1 || id >= medium_count) {
            throw std::invalid_argument("material_medium_ids contains an invalid medium index.");
        }
        if (id >= 0) {
            // When several materials name the same medium, each one overwrites the last, so the
            // medium records the highest such material index.
            result.media[id].material_id = static_cast<std::int32_t>(i);
        }
    }
    return result;
}

std::vector<float> material_turbid_extinctions(const std::vector<OpticalTurbidMediumData>& media,
                                               const std::vector<std::int32_t>& material_medium, float mu) {
    const TurbidProjectionAngle angle = turbid_projection_angle(mu);
    std::vector<float> sigma(material_medium.size(), 0.0f);
    for (std::size_t m = 0; m < material_medium.size(); ++m) {
        const std::int32_t medium = material_medium[m];
        // A material with no medium (-1) or with an index past media keeps an extinction of 0.
        if (medium >= 0 && static_cast<std::size_t>(medium) < media.size()) {
            sigma[m] = optical_turbid_extinction(media[static_cast<std::size_t>(medium)], angle);
        }
    }
    return sigma;
}

OpticalTurbidMediumData optical_turbid_majorant(const std::vector<OpticalTurbidMediumData>& media) {
    OpticalTurbidMediumData majorant;
    // With a density of 1, projection_g alone carries the bound at each angle. Each entry becomes
    // the largest leaf_area_density times G of any medium there, so the majorant's density times G
    // is at least every medium's.
    majorant.leaf_area_density = 1.0f;
    majorant.orientation = 1;
    majorant.material_id = -1;
    for (const OpticalTurbidMediumData& medium : media) {
        for (int i = 0; i < optical_projection_angle_count; ++i) {
            // Past the rounding of the interpolation in either order.
            const float g = medium.leaf_area_density * medium.projection_g[i] * (1.0f + 1e-5f);
            majorant.projection_g[i] = std::fmax(majorant.projection_g[i], g);
        }
    }
    return majorant;
}

}  // namespace vora
