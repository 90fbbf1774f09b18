#include "turbid/domain/turbid_contract.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace vora {

void check_span_offsets(const std::uint64_t* offsets, std::uint64_t count, std::uint64_t expected,
                        std::uint64_t total, std::string_view name) {
    if (count != expected) {
        throw_invalid(name, " buffer length mismatch");
    }
    if (expected == 0) {
        return;
    }
    if (offsets == nullptr) {
        throw_invalid(name, " buffer length mismatch");
    }
    if (offsets[0] != 0 || offsets[count - 1] != total) {
        throw_invalid(name, " offsets must span the referenced buffer");
    }
    for (std::uint64_t i = 1; i < count; ++i) {
        if (offsets[i] > total || offsets[i] < offsets[i - 1]) {
            throw_invalid(name, " offsets are non-monotonic or out of range");
        }
    }
}

namespace backend {

std::atomic<std::uint64_t> turbid_domain_identifier_counter{1};
std::atomic<std::uint64_t> turbid_state_identifier_counter{1};
std::atomic<std::uint64_t> turbid_field_identifier_counter{1};

std::uint64_t allocate_turbid_identifier(std::atomic<std::uint64_t>& counter) {
    std::uint64_t value = counter.load();
    for (;;) {
        if (value == 0 || value == turbid_reserved_identifier) {
            throw std::overflow_error("TurbidDomain identifier space is permanently exhausted");
        }
        if (counter.compare_exchange_weak(value, value + 1)) {
            return value;
        }
    }
}

std::uint64_t bump_turbid_revision(std::uint64_t current, std::uint64_t candidate) {
    if (current == turbid_reserved_identifier) {
        throw std::overflow_error("TurbidDomain revision overflow");
    }
    return current + 1 > candidate ? current + 1 : candidate;
}

static_assert(std::endian::native == std::endian::little, "fingerprints are defined over little-endian bytes");

void Fnv1a64::add_bytes(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        add_byte(bytes[i]);
    }
}

void Fnv1a64::add(std::uint64_t value) { add_bytes(&value, sizeof value); }
void Fnv1a64::add(std::uint32_t value) { add_bytes(&value, sizeof value); }
void Fnv1a64::add(std::int32_t value) { add_bytes(&value, sizeof value); }
void Fnv1a64::add(float value) { add_bytes(&value, sizeof value); }
void Fnv1a64::add(double value) { add_bytes(&value, sizeof value); }

}  // namespace backend
}  // namespace vora
