#pragma once

// Checks, identifiers, revisions and hashing shared by the turbid workflow.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "process/request_checks.h"

namespace vora {

inline constexpr std::uint64_t turbid_reserved_identifier = std::numeric_limits<std::uint64_t>::max();

inline void check_non_zero(std::uint64_t value, std::string_view name) {
    if (value == 0) {
        throw_invalid(name, " must be non-zero");
    }
}

// Turbid records may leave an empty array without storage.
inline void check_turbid_buffer_length(const void* data, std::uint64_t count, std::uint64_t expected,
                                       std::string_view name) {
    check_buffer_length(data, count, expected, name, EmptySpan::may_be_null);
}

// Offsets that split a buffer of `total` elements into expected - 1 ranges.
void check_span_offsets(const std::uint64_t* offsets, std::uint64_t count, std::uint64_t expected,
                        std::uint64_t total, std::string_view name);

namespace backend {

extern std::atomic<std::uint64_t> turbid_domain_identifier_counter;
extern std::atomic<std::uint64_t> turbid_state_identifier_counter;
extern std::atomic<std::uint64_t> turbid_field_identifier_counter;

// Hands out the counter's value and advances it; 0 and UINT64_MAX are never handed out.
std::uint64_t allocate_turbid_identifier(std::atomic<std::uint64_t>& counter);

// The larger of current + 1 and candidate.
std::uint64_t bump_turbid_revision(std::uint64_t current, std::uint64_t candidate);

// FNV-1a over little-endian member bytes, from a start value fixed per use.
class Fnv1a64 {
public:
    static constexpr std::uint64_t prime = 0x100000001b3ull;

    explicit constexpr Fnv1a64(std::uint64_t start) : hash_(start) {}

    constexpr void add_byte(std::uint8_t byte) {
        hash_ = (hash_ ^ byte) * prime;
    }
    void add_bytes(const void* data, std::size_t size);
    void add(std::uint64_t value);
    void add(std::uint32_t value);
    void add(std::int32_t value);
    void add(float value);
    void add(double value);
    void add(std::uint8_t value) { add_byte(value); }

    constexpr std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_;
};

inline constexpr std::uint64_t turbid_fingerprint_start = 0x14650fb0739d0383ull;
inline constexpr std::uint64_t turbid_domain_key_start = 0x249b979267e08809ull;
inline constexpr std::uint64_t turbid_scene_owner_start = 0x7696f6c495fb38d6ull;
inline constexpr std::uint64_t turbid_scene_part_start = 0x7426721307e64874ull;

}  // namespace backend
}  // namespace vora
