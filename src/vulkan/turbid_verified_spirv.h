#pragma once

// SHA-256 of byte arrays and the reader of the pinned turbid kernel files:
// a file is used only when its digest equals the one built into the module.

#include <cstdint>
#include <string>
#include <vector>

namespace vora::backend {

// Lower-case hexadecimal SHA-256 digest (64 characters).
std::string turbid_sha256(const std::vector<std::uint8_t>& bytes);

// The file as SPIR-V words, or std::runtime_error naming `artifact` when the
// file is missing, malformed or differs from `expected_digest`.
std::vector<std::uint32_t> read_verified_turbid_spirv(const std::string& path, const char* artifact,
                                                      const char* expected_digest);

}  // namespace vora::backend
