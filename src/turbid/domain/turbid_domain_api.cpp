#include <cstdint>

#include "module/define_module.h"

namespace vora {

// Largest leaf-sample budget of one domain build.
inline constexpr std::uint32_t turbid_max_sample_budget = 4194303;

void register_turbid_domain_api(pybind11::module_& m) {
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = turbid_max_sample_budget;
}

}  // namespace vora
