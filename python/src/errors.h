// The library's failures as Python exceptions: OSError and its subclasses for
// files that cannot be opened, read or written, TreeFileError (a ValueError)
// for malformed files, OverflowError for a cost sum outside 32 bits and
// MemoryError, with the figures when the library has them, for memory.
#pragma once

#include <pybind11/pybind11.h>

namespace tree_condense::python {

namespace py = pybind11;

// Adds TreeFileError to module and registers the translation of Error and
// MemoryShortage, which pybind11 applies to every exception the bindings let
// through.
void registerErrors(py::module_& module);

}  // namespace tree_condense::python
