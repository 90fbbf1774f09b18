#pragma once

// Items of a caller's sequence or mapping, owned. NumPy arrays and Sequence
// classes build a new object on every access, alive only while something
// holds it, so parsers keep the items in a tuple rather than borrow them.

#include <pybind11/pybind11.h>

namespace vora {

// A tuple of the items in sequence order; a non-sequence raises TypeError
// "Object of type '<type>' is not an instance of 'sequence'".
pybind11::tuple sequence_items(const pybind11::handle& value);

// The dict itself, or a dict copy of any other Mapping; anything else raises
// TypeError "<what> must be a mapping".
pybind11::dict mapping_dict(const pybind11::handle& value, const char* what);

}  // namespace vora
