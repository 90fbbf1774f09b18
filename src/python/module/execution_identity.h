#pragma once

// The two Python shapes that carry a native execution identity: a flat dict
// ending with "_execution" and the {"payload", "_execution"} envelope.

#include <pybind11/pybind11.h>

#include "core/native_execution_identity.h"

namespace vora {

// Throws std::runtime_error for byte values outside the enumerations.
const char* native_backend_name(NativeBackend backend);
const char* native_workflow_name(NativeWorkflow workflow);

// The "_execution" dict: backend, workflow, executor (strict UTF-8), native.
pybind11::dict execution_identity_to_dict(const NativeExecutionIdentity& identity);

// {"payload": payload, "_execution": identity dict}; payload is the object itself.
pybind11::dict wrap_execution_envelope(pybind11::handle payload, const NativeExecutionIdentity& identity);

}  // namespace vora
