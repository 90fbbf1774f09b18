#pragma once

// How a refusal prints a number: with the fewest significant digits, at least
// six, that read back as the same value, so that a value next to a bound never
// prints as the bound (149.99998, not 150): 25, 0.5, 1e+30, nan.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vora {

inline std::string number_text(float value) {
    char text[32];
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

inline std::string number_text(double value) {
    char text[32];
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

}  // namespace vora
