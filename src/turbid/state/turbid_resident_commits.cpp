#include "turbid/state/turbid_resident_commits.h"

#include <algorithm>

namespace vora {

void pack_turbid_state(const backend::OwnedTurbidState& state, std::vector<float>& values,
                       std::vector<std::uint32_t>& convergence) {
    const std::size_t n = state.sample_ids.size();
    values.assign(30 * n, 0.0f);
    std::copy(state.p_sun.begin(), state.p_sun.end(), values.begin());
    for (std::size_t f = 0; f < backend::turbid_state_field_count; ++f) {
        std::copy(state.sunlit.columns[f].begin(), state.sunlit.columns[f].end(), values.begin() + (1 + f) * n);
        std::copy(state.shaded.columns[f].begin(), state.shaded.columns[f].end(), values.begin() + (15 + f) * n);
    }
    std::copy(state.sample_weights.begin(), state.sample_weights.end(), values.begin() + 29 * n);
    convergence.assign(n, 0u);
    for (std::size_t i = 0; i < n; ++i) {
        convergence[i] = (state.sunlit.converged[i] != 0 ? 1u : 0u) | (state.shaded.converged[i] != 0 ? 2u : 0u);
    }
}

}  // namespace vora
