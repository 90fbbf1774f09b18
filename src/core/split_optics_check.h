#pragma once

// Split optics of an energy balance are read as a whole: one or two of the
// three arrays would be left unread. Each flag says whether that array was given.

#include <stdexcept>

namespace vora {

inline void check_split_optics_given_whole(bool reflectance, bool back_reflectance, bool transmittance) {
    const int count = int{reflectance} + int{back_reflectance} + int{transmittance};
    if (count != 0 && count != 3) {
        throw std::runtime_error("split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance");
    }
}

}  // namespace vora
