/*
 * Packs a host turbid state into a plane-major float table with one convergence word per sample,
 * and reads chosen samples back out of such a table through an accessor. Both sides share the same
 * layout of planes, each n floats long: plane 0 is p_sun, sunlit fields start at plane 1, shaded
 * fields at plane 15, and plane 29 holds the sample weights.
 */
#include "turbid/state/turbid_resident_commits.h"

#include <algorithm>

namespace vora {

void pack_turbid_state(const backend::OwnedTurbidState& state, std::vector<float>& values,
                       std::vector<std::uint32_t>& convergence) {
    const std::size_t n = state.sample_ids.size();
    // The table is zero-filled first, so any column shorter than n leaves the rest of its plane at
    // zero.
    values.assign(30 * n, 0.0f);
    std::copy(state.p_sun.begin(), state.p_sun.end(), values.begin());
    for (std::size_t f = 0; f < backend::turbid_state_field_count; ++f) {
        std::copy(state.sunlit.columns[f].begin(), state.sunlit.columns[f].end(), values.begin() + (1 + f) * n);
        std::copy(state.shaded.columns[f].begin(), state.shaded.columns[f].end(), values.begin() + (15 + f) * n);
    }
    std::copy(state.sample_weights.begin(), state.sample_weights.end(), values.begin() + 29 * n);
    convergence.assign(n, 0u);
    for (std::size_t i = 0; i < n; ++i) {
        // A sample converged only on the sunlit branch stores 1, only on the shaded branch 2, and
        // on both 3.
        convergence[i] = (state.sunlit.converged[i] != 0 ? 1u : 0u) | (state.shaded.converged[i] != 0 ? 2u : 0u);
    }
}

TurbidStateSampleDiagnostics pick_turbid_state_samples(std::uint64_t n, const std::vector<std::uint64_t>& indices,
                                                       const std::vector<backend::TurbidStateField>& fields,
                                                       const std::function<float(std::uint64_t)>& element) {
    TurbidStateSampleDiagnostics out;
    for (const std::uint64_t i : indices) out.p_sun.push_back(element(i));
    for (const backend::TurbidStateField field : fields) {
        const auto f = static_cast<std::uint64_t>(field);
        TurbidStateSampleFieldValues values;
        values.field = static_cast<std::uint8_t>(f);
        for (const std::uint64_t i : indices) {
            // With n = 100 and field 2, sample 7 is read at index 307 for sunlit and at index 1707
            // for shaded.
            values.sunlit.push_back(element((1 + f) * n + i));
            values.shaded.push_back(element((15 + f) * n + i));
        }
        out.fields.push_back(std::move(values));
    }
    return out;
}

}  // namespace vora
