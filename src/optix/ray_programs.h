#pragma once

namespace vora {

// Binds the host-compiled ray programs of ptx/ to their entry names, so that
// modules made from the PTX files can run them on the GPU host layer. Does
// nothing against the real platform, whose driver runs the PTX itself.
void register_ray_programs();

}  // namespace vora
