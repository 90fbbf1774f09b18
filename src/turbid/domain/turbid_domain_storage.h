#pragma once

// A scene manager's resident turbid domains, keyed by domain identifier.

#include <cstddef>
#include <cstdint>
#include <map>

namespace vora {

class TurbidDomainStorage {
public:
    struct Resident {
        std::uint64_t identifier = 0;
        std::uint64_t fingerprint = 0;
        std::uint64_t build_count = 0;
        std::uint64_t extension_count = 0;
        std::uint64_t resident_revision = 0;
    };

    std::size_t size() const { return by_identifier_.size(); }

private:
    std::map<std::uint64_t, Resident> by_identifier_;
};

}  // namespace vora
