#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vora {

// Value-less construction leaves an element uninitialised, so that sizing a
// result buffer costs no serial zero-fill: the lidar workers write every value
// of it themselves.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };

    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(p)) U;
        } else {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    }
};

using LidarValues = std::vector<float, UninitializedAllocator<float>>;

// One lidar run. `waveform` is pulse-major, then bin, then wavelength; each
// row of `points` holds x, y, z, intensity, return number, returns of the
// pulse, range and pulse index.
struct LidarResult {
    LidarValues waveform;
    LidarValues points;
    std::int32_t num_bins = 0;
    std::int32_t num_returns = 0;
};

inline constexpr int lidar_point_columns = 8;

}  // namespace vora
