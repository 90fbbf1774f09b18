#pragma once

// Marks a function callable from host code and from CUDA device code.
#if defined(__CUDACC__)
#define VORA_HD __host__ __device__
#else
#define VORA_HD
#endif

// Inlines a small step of a hot loop that the compiler would call out of line.
#if defined(__CUDACC__)
#define VORA_INLINE __forceinline__
#elif defined(__GNUC__)
#define VORA_INLINE inline __attribute__((always_inline))
#else
#define VORA_INLINE inline
#endif
