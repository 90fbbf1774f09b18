#pragma once

// The physiology solve applied to every element of a request, in one OpenMP
// parallel region.

#include <cstdint>

#include "process/physiology_request.h"

namespace vora::physiology {

// Writes an, gs, ci, phi_f and converged of every element, and with the
// dynamic energy balance also temperature and the three energy terms; the
// caller has sized those vectors to n and validated the view.
void solve_physiology_elements(const backend::PhysiologyRequestView& view, backend::PhysiologyResult& result,
                               std::int64_t n);

}  // namespace vora::physiology
