// Forward photon programs. The forward launch is not available in this
// build, so these entries only complete the main pipeline's program set.

#include "program_support.h"

extern "C" __global__ void __raygen__forward() {}

extern "C" __global__ void __raygen__forward_turbid() {}
