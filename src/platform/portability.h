#pragma once

// Marks a function callable from host code and from CUDA device code.
#if defined(__CUDACC__)
#define VORA_HD __host__ __device__
#else
#define VORA_HD
#endif
