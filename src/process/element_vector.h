#pragma once

#include "core/default_init_vector.h"

namespace vora {

// Per-element results of the element solvers.
template <typename T>
using ElementVector = DefaultInitVector<T>;

}  // namespace vora
