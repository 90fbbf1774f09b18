// Flux photon program. The flux launch is not available in this build, so
// this entry only completes the main pipeline's program set.

#include "program_support.h"

extern "C" __global__ void __raygen__flux() {}
