/*
 * Turns a native execution identity into the Python dict stored under "_execution", either alone
 * or next to a payload in an envelope. The two name functions map each enumerator to a fixed
 * lowercase string and throw for any other value. execution_identity_to_dict combines those names
 * with the executor string and the native flag, and wrap_execution_envelope builds on that dict.
 */
#include "python/module/execution_identity.h"

#include <stdexcept>

namespace py = pybind11;

namespace vora {

const char* native_backend_name(NativeBackend backend) {
    switch (backend) {
    case NativeBackend::optix: return "optix";
    case NativeBackend::vulkan: return "vulkan";
    case NativeBackend::embree: return "embree";
    }
    // Reached only for a value that matches no case, for instance one cast from a byte outside the
    // enumeration.
    throw std::runtime_error("unknown native backend identity");
}

const char* native_workflow_name(NativeWorkflow workflow) {
    switch (workflow) {
    case NativeWorkflow::optical_backward: return "optical_backward";
    case NativeWorkflow::optical_forward: return "optical_forward";
    case NativeWorkflow::optical_flux: return "optical_flux";
    case NativeWorkflow::optical_brf: return "optical_brf";
    case NativeWorkflow::radiation_field_process: return "radiation_field_process";
    case NativeWorkflow::physiology_solver: return "physiology_solver";
    case NativeWorkflow::photosynthesis_process_static: return "photosynthesis_process_static";
    case NativeWorkflow::photosynthesis_process_dynamic: return "photosynthesis_process_dynamic";
    case NativeWorkflow::photosynthesis_process: return "photosynthesis_process";
    case NativeWorkflow::energy_balance_process: return "energy_balance_process";
    case NativeWorkflow::sif_process_finalization: return "sif_process_finalization";
    case NativeWorkflow::sif_source_assembly: return "sif_source_assembly";
    case NativeWorkflow::lidar_point_cloud: return "lidar_point_cloud";
    case NativeWorkflow::lidar_waveform: return "lidar_waveform";
    }
    throw std::runtime_error("unknown native workflow identity");
}

py::dict execution_identity_to_dict(const NativeExecutionIdentity& identity) {
    const char* backend = native_backend_name(identity.backend);
    py::dict result;
    result["backend"] = py::str(backend);
    result["workflow"] = py::str(native_workflow_name(identity.workflow));
    // Decoding is strict, so an executor holding invalid UTF-8 bytes makes Python set a
    // UnicodeDecodeError and return null, rather than produce replacement characters.
    PyObject* executor = PyUnicode_DecodeUTF8(identity.executor.data(),
                                              static_cast<Py_ssize_t>(identity.executor.size()), "strict");
    if (executor == nullptr) {
        throw py::error_already_set();
    }
    // reinterpret_steal takes over the new reference that PyUnicode_DecodeUTF8 returned, so the
    // string is released once, when the dict lets it go.
    result["executor"] = py::reinterpret_steal<py::str>(executor);
    result["native"] = py::bool_(identity.native);
    return result;
}

py::dict wrap_execution_envelope(py::handle payload, const NativeExecutionIdentity& identity) {
    py::dict envelope;
    // The payload is stored as the same object, not a copy, so later changes to it show through
    // the envelope.
    envelope["payload"] = payload;
    envelope["_execution"] = execution_identity_to_dict(identity);
    return envelope;
}

}  // namespace vora
