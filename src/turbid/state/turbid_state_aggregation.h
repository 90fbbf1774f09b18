#pragma once

// Per-owner statistics of a committed turbid state on the host.

#include <span>
#include <vector>

#include "turbid/state/turbid_state_reduction.h"
#include "turbid/state/turbid_state_storage.h"

namespace vora::backend {

// Every aggregation asks for at least one column: std::invalid_argument
// "Turbid aggregation fields cannot be empty" before anything is looked up.
void check_turbid_aggregation_fields(std::span<const TurbidStateField> fields);

// One group per owner of the state's domain, in owner order.
std::vector<TurbidComponentAggregate> aggregate_turbid_state_host(const TurbidStateStorage& states,
                                                                  const turbid::TurbidStateToken& token,
                                                                  const TurbidDomainSource& domains,
                                                                  std::span<const TurbidStateField> fields);

}  // namespace vora::backend
