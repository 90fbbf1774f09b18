/*
 * Implements SHA-256 over a byte vector and uses it to admit SPIR-V files only when their digest
 * equals a pinned value. turbid_sha256 runs the full 64-byte blocks through compress, pads the
 * remainder into one or two final blocks and prints the eight state words as 64 lowercase hex
 * characters. read_verified_turbid_spirv reads the whole file, checks its size and leading bytes,
 * compares the digest and returns the contents as 32-bit words. Each rejection throws
 * runtime_error through refuse, with the artifact name in the message.
 */
#include "vulkan/turbid_verified_spirv.h"

#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vora::backend {
namespace {

constexpr std::array<std::uint32_t, 64> round_constants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Expands the 16 big-endian words of a block into 64 schedule words, runs 64 rounds on a copy of
// the state and adds the result back into h.
void compress(std::array<std::uint32_t, 8>& h, const std::uint8_t* block) {
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
        w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
               (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::array<std::uint32_t, 8> v = h;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
        const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + ch + round_constants[i] + w[i];
        const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
        const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        const std::uint32_t t2 = s0 + maj;
        // Shifts the working words by one position per round: t1+t2 enters at the front and t1 is
        // added into the fifth word.
        v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
}

[[noreturn]] void refuse(const char* artifact, const char* lead, const char* tail) {
    throw std::runtime_error(std::string(lead) + artifact + tail);
}

}  // namespace

std::string turbid_sha256(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // full is the byte count of the whole 64-byte blocks; the remainder is padded below.
    const std::size_t full = bytes.size() / 64 * 64;
    for (std::size_t offset = 0; offset < full; offset += 64) compress(h, bytes.data() + offset);
    // Tail: the remaining bytes, 0x80, zeros, and the bit length big-endian.
    std::array<std::uint8_t, 128> tail{};
    const std::size_t rest = bytes.size() - full;
    if (rest > 0) std::memcpy(tail.data(), bytes.data() + full, rest);
    tail[rest] = 0x80;
    // The 0x80 byte plus the 8-byte length fit in one block only when at most 55 bytes remain: 100
    // bytes leave 36 and use one padded block, while 60 remaining bytes need two.
    const std::size_t tail_size = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    // The bit length is written big-endian into the last eight bytes of the padded tail; 100 bytes
    // give 800.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    for (std::size_t offset = 0; offset < tail_size; offset += 64) compress(h, tail.data() + offset);
    static constexpr char hex[] = "0123456789abcdef";
    std::string digest;
    digest.reserve(64);
    for (const std::uint32_t word : h) {
        for (int shift = 28; shift >= 0; shift -= 4) digest.push_back(hex[(word >> shift) & 0xF]);
    }
    return digest;
}

std::vector<std::uint32_t> read_verified_turbid_spirv(const std::string& path, const char* artifact,
                                                      const char* expected_digest) {
    static constexpr char tail[] = "'. No fallback was performed.";
    // Opened at the end so that tellg gives the file size.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        refuse(artifact, "Vulkan resident Turbid artifact '", "' is missing. No fallback was performed.");
    }
    const std::streamoff size = file.tellg();
    // Accepts only files of at least 20 bytes whose length is a whole number of 32-bit words.
    if (size < 20 || size % 4 != 0) {
        refuse(artifact, "invalid Vulkan resident Turbid artifact '", tail);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    file.seekg(0);
    // Reads the file again from the start and requires the four fixed leading bytes.
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size) || bytes[0] != 0x03 || bytes[1] != 0x02 ||
        bytes[2] != 0x23 || bytes[3] != 0x07) {
        refuse(artifact, "invalid Vulkan resident Turbid artifact '", tail);
    }
    // An exact string comparison against expected_digest, so the pin must be 64 lowercase hex
    // characters.
    if (turbid_sha256(bytes) != std::string(expected_digest)) {
        refuse(artifact, "Vulkan resident Turbid artifact '",
               "' hash is stale or unpinned. No fallback was performed.");
    }
    // The words take the file bytes in host byte order.
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

}  // namespace vora::backend
