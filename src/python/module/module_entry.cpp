#include <pybind11/pybind11.h>

#include "python/module/define_module.h"

// Multi-phase initialisation: the binding library checks the interpreter
// version, refuses sub-interpreters and caches the module per spec name.
PYBIND11_MODULE(vora_gpu, m, pybind11::multiple_interpreters::not_supported()) {
    vora::define_module(m);
}
