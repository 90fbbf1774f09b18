#pragma once

// The CPU scene manager's atomic commits of turbid states and fields.

#include "cpu/embree_scene_manager.h"

namespace vora {

// Installs states, pruning the fields that no longer match them; the
// manager is unchanged when anything throws.
void commit_turbid_states_embree(embree::EmbreeSceneManager& scene, TurbidStateStorage&& states);

// Installs fields after re-checking every kept and new one.
void commit_turbid_fields_embree(embree::EmbreeSceneManager& scene, TurbidFieldStorage&& fields);

}  // namespace vora
