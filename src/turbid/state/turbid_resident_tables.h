#pragma once

// Device copies of committed turbid domains, states and fields, with their
// residency counters, over a backend's buffer type. Entries share their
// buffers, so a copied entry keeps them alive after the table replaced it.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "physics/turbid_field_records.h"
#include "turbid/state/turbid_residency.h"

namespace vora {

template <typename Buffer>
struct TurbidDomainBuffers {
    std::shared_ptr<Buffer> samples;
    std::shared_ptr<Buffer> owner_offsets;
    std::uint64_t resident_revision = 0;
    std::uint64_t buffer_generation_id = 0;

    auto slots() const { return std::array{&samples, &owner_offsets}; }
};

template <typename Buffer>
struct TurbidStateBuffers {
    std::shared_ptr<Buffer> state_values;  // 30 planes of one float per sample
    std::shared_ptr<Buffer> convergence;   // one word per sample: bit 0 sunlit, bit 1 shaded
    std::shared_ptr<Buffer> direct_spectrum;
    std::shared_ptr<Buffer> diffuse_spectrum;
    std::uint32_t band_count = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t buffer_generation_id = 0;
    std::uint64_t domain_id = 0;

    auto slots() const { return std::array{&state_values, &convergence, &direct_spectrum, &diffuse_spectrum}; }
};

template <typename Buffer>
struct TurbidFieldBuffers {
    std::shared_ptr<Buffer> cells;
    std::shared_ptr<Buffer> bounds;
    std::shared_ptr<Buffer> bins;
    std::shared_ptr<Buffer> front_source;
    std::shared_ptr<Buffer> back_source;
    std::shared_ptr<Buffer> instance_map;
    std::uint32_t band_count = 0;
    std::uint32_t instance_count = 0;
    std::vector<std::uint32_t> owner_root_cells;
    std::uint32_t owner_count = 0;
    std::uint32_t cell_count = 0;
    std::uint64_t field_revision = 0;
    std::uint64_t buffer_generation_id = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t state_id = 0;

    auto slots() const {
        return std::array{&cells, &bounds, &bins, &front_source, &back_source, &instance_map};
    }
};

// Domain counters; the state and field tables share the CPU manager's records.
struct ResidencyCounters {
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;
    std::uint64_t commit_count = 0;
};

template <typename Buffer>
struct TurbidResidentTables {
    std::unordered_map<std::uint64_t, TurbidDomainBuffers<Buffer>> turbid_domain_buffers;
    std::unordered_map<std::uint64_t, TurbidStateBuffers<Buffer>> turbid_state_buffers;
    std::unordered_map<std::uint64_t, TurbidFieldBuffers<Buffer>> turbid_field_buffers;
    ResidencyCounters domain_counters;
    TurbidStateCounters state_counters;
    TurbidFieldCounters field_counters;
};

}  // namespace vora
