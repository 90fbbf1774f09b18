#pragma once

// Items of a caller's sequence or mapping, owned. NumPy arrays and Sequence
// classes build a new object on every access, alive only while something
// holds it, so parsers keep the items in a tuple rather than borrow them.

#include <cstddef>
#include <string_view>

#include <pybind11/pybind11.h>

namespace vora {

// A tuple of the items in sequence order; a non-sequence raises TypeError
// "Object of type '<type>' is not an instance of 'sequence'".
pybind11::tuple sequence_items(const pybind11::handle& value);
// The same for the value of a request's `key`; the TypeError text starts with "<key>: ".
pybind11::tuple sequence_items(const pybind11::handle& value, std::string_view key);
// The same for a value of `count` items: one of another length raises
// ValueError `refusal`, from its length before any item is read.
pybind11::tuple sequence_items(const pybind11::handle& value, std::string_view key, std::size_t count,
                               const char* refusal);

// The dict itself, or a dict copy of any other Mapping; anything else raises
// TypeError "<what> must be a mapping".
pybind11::dict mapping_dict(const pybind11::handle& value, const char* what);
// The same for an item of the request's `key`: TypeError "<key>: <what> must be a mapping".
pybind11::dict mapping_dict(const pybind11::handle& value, std::string_view key, const char* what);

// The dict itself, or the Python dict() of any other value, for the request's
// `key`; a value dict() refuses raises its error type with "<key>: expected a
// dict: " before its text.
pybind11::dict request_dict(const pybind11::handle& value, std::string_view key);

}  // namespace vora
