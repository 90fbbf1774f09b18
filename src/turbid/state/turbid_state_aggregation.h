#pragma once

// Per-owner statistics of a committed turbid state on the host.

#include <span>
#include <vector>

#include "turbid/state/turbid_state_reduction.h"
#include "turbid/state/turbid_state_storage.h"

namespace vora::backend {

// One group per owner of the state's domain, in owner order.
std::vector<TurbidComponentAggregate> aggregate_turbid_state_host(const TurbidStateStorage& states,
                                                                  const turbid::TurbidStateToken& token,
                                                                  const TurbidDomainSource& domains,
                                                                  std::span<const TurbidStateField> fields);

}  // namespace vora::backend
