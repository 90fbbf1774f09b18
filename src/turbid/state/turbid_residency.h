#pragma once

// Residency bookkeeping of committed turbid tables and the armed fault
// injection of the transactional commit.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vora {

struct TurbidResidentBufferDiagnostics {
    std::uint64_t identifier = 0;
    std::uint64_t resident_revision = 0;
    std::uint64_t buffer_generation_id = 0;
};

// Rows in ascending identifier, then the five counters.
struct TurbidResidencyDiagnostics {
    std::vector<TurbidResidentBufferDiagnostics> rows;
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;
    std::uint64_t commit_count = 0;
};

// A manager's state counters, in report order.
struct TurbidStateCounters {
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;
    std::uint64_t commit_count = 0;
    std::uint64_t aggregate_download_count = 0;
    std::uint64_t sample_download_count = 0;
    std::uint64_t device_reduction_count = 0;
};

// A manager's field counters, in report order.
struct TurbidFieldCounters {
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;
    std::uint64_t commit_count = 0;
    std::uint64_t device_assembly_count = 0;
    std::uint64_t device_lookup_count = 0;
};

// Values of chosen samples of a state, samples in request order.
struct TurbidStateSampleFieldValues {
    std::uint8_t field = 0;
    std::vector<float> sunlit;
    std::vector<float> shaded;
};

struct TurbidStateSampleDiagnostics {
    std::vector<float> p_sun;
    std::vector<TurbidStateSampleFieldValues> fields;
};

// A field's front and back observation spectra, [cell x 32 x band] each.
struct TurbidFieldSpectra {
    std::vector<float> front;
    std::vector<float> back;
};

// A CPU manager's resident domain rows; only generation_count and commit_count
// ever move on the CPU.
struct TurbidResidency {
    std::map<std::uint64_t, TurbidResidentBufferDiagnostics> domains;
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;
    std::uint64_t commit_count = 0;
    TurbidStateCounters states;
    TurbidFieldCounters fields;
    // Stage name at which the next commit fails once; empty when disarmed.
    std::string armed_commit_failure;
};

}  // namespace vora
