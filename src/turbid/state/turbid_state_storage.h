#pragma once

// A scene manager's turbid sample states, at most one per domain.

#include <cstddef>
#include <cstdint>
#include <map>

namespace vora {

class TurbidStateStorage {
public:
    struct Entry {
        std::uint64_t state_id = 0;
        std::uint64_t revision = 0;
    };

    std::size_t size() const { return by_domain_.size(); }

private:
    std::map<std::uint64_t, Entry> by_domain_;
};

}  // namespace vora
