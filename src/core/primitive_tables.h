#pragma once

// The per-primitive tables a scene takes (one value per triangle, one per
// triangle and band for SIF spectra), named where a length is checked.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vora {

enum class PrimitiveTable { temperatures, emissivities, sif_spectra };

// Refuses a table of length values for a scene of primitives triangles (with
// bands SIF bands), naming the backend in the message.
inline void check_primitive_table_length(const char* backend, PrimitiveTable table, std::uint64_t length,
                                         std::int32_t bands, std::uint64_t primitives) {
    const std::string name(backend);
    const auto counts = [&] { return " (" + std::to_string(primitives) + "), not " + std::to_string(length); };
    switch (table) {
    case PrimitiveTable::temperatures:
        if (length != primitives) {
            throw std::invalid_argument(name + " primitive temperature count must equal n_primitives()" + counts());
        }
        return;
    case PrimitiveTable::emissivities:
        if (length != primitives) {
            throw std::invalid_argument(name + " primitive emissivity count must equal n_primitives()" + counts());
        }
        return;
    case PrimitiveTable::sif_spectra:
        if (bands < 1) {
            throw std::invalid_argument(name + " SIF band count must be positive");
        }
        // length / bands, so that no product of the two wraps.
        if (length % static_cast<std::uint64_t>(bands) != 0 || length / static_cast<std::uint64_t>(bands) != primitives) {
            throw std::invalid_argument(name + " primitive SIF spectrum size must equal bands * n_primitives() (" +
                                        std::to_string(bands) + " * " + std::to_string(primitives) + "), not " +
                                        std::to_string(length));
        }
        return;
    }
}

}  // namespace vora
