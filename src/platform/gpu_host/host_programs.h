#pragma once

// The table that binds PTX entry names to the host-compiled twins of the
// same programs. A module made from PTX text can run an entry only when a
// program of that name is registered here.

#include <string>

namespace vora::gpu_host {

using HostProgram = void (*)();

void register_host_program(const std::string& entry, HostProgram program);
// Null when no program of that name is registered.
HostProgram find_host_program(const std::string& entry);

}  // namespace vora::gpu_host
