#pragma once

// Result buffers whose resize(n) leaves the values uninitialised: the parallel
// loop that writes every value touches each page first, on its own worker,
// instead of the calling thread zero-filling the buffer beforehand. Explicit
// fills (assign, resize with a value) still fill.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vora {

template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    using value_type = T;

    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};

template <typename T>
using DefaultInitVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace vora
