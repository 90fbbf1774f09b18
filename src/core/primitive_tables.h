#pragma once

// The per-primitive tables a scene takes (one value per triangle, one per
// triangle and band for SIF spectra), named where a length is checked.

namespace vora {

enum class PrimitiveTable { temperatures, emissivities, sif_spectra };

}  // namespace vora
