#pragma once

// The loop of an element solver: every element on its own, in chunks that the
// threads of the team take as they come free. On a shared machine some cores
// run slower than others, and a fixed share per thread waits for the slowest.

#include <cstdint>

namespace vora {

inline constexpr std::int64_t element_chunk = 1024;

template <typename Body>
void for_each_element(std::int64_t count, Body&& body) {
#pragma omp parallel for schedule(dynamic, element_chunk)
    for (std::int64_t i = 0; i < count; ++i) {
        body(i);
    }
}

}  // namespace vora
