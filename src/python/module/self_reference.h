#pragma once

// Member functions bound with self taken by reference. pybind11 hands a method
// bound straight to a member function a pointer, which None reaches as null;
// a reference refuses None, so the call raises TypeError instead.

#include <utility>

namespace vora {

template <typename T, typename R, typename C, typename... A>
auto self_ref(R (C::*f)(A...)) {
    return [f](T& self, A... args) -> R { return (self.*f)(std::forward<A>(args)...); };
}
template <typename T, typename R, typename C, typename... A>
auto self_ref(R (C::*f)(A...) const) {
    return [f](const T& self, A... args) -> R { return (self.*f)(std::forward<A>(args)...); };
}
template <typename T, typename R, typename C, typename... A>
auto self_ref(R (C::*f)(A...) noexcept) {
    return [f](T& self, A... args) -> R { return (self.*f)(std::forward<A>(args)...); };
}
template <typename T, typename R, typename C, typename... A>
auto self_ref(R (C::*f)(A...) const noexcept) {
    return [f](const T& self, A... args) -> R { return (self.*f)(std::forward<A>(args)...); };
}

}  // namespace vora
