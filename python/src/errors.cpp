#include "errors.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "tree_condense/error.h"

namespace tree_condense::python {

namespace {

// Created once by registerErrors and kept for the life of the process.
PyObject* treeFileError = nullptr;

const char* const kTreeFileErrorDoc =
    "A tree file breaks the format, or holds more edge records than its table\n"
    "has slots.\n"
    "\n"
    "A ValueError. str() is the problem as tree-condense words it, led by the\n"
    "file and line: 'a.tree:3: expected a number for the edge cost, found 'x''.\n"
    "\n"
    "Attributes:\n"
    "    path: the file, as its path was given (str), or None.\n"
    "    line: the 1-based line of the offending character (int), or None.\n"
    "    field: the number being read: 'tree cost', 'root node', 'tail node',\n"
    "        'head node' or 'edge cost'; None for too many records.\n";

// An empty path stands for a failure that names no file and becomes None. Other paths are decoded
// with Python's filesystem encoding, the reverse of the encoding pathArg applies to its argument.
py::object pathObject(const std::string& path) {
    if (path.empty()) return py::none();
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// Raises an instance of type made from args, with attributes set on it.
void raise(PyObject* type, const py::tuple& args, const py::dict& attributes = py::dict()) {
    // The instance is built here, not left to PyErr_SetObject, because the attributes have to be
    // set on it before it is raised.
    py::object exception = py::reinterpret_steal<py::object>(PyObject_CallObject(type, args.ptr()));
    if (!exception) return;  // the call set its own error
    for (auto item : attributes) py::setattr(exception, item.first, item.second);
    // OSError's constructor picks the subclass for errno (FileNotFoundError...).
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
}

// OSError(errno, strerror, filename), as Python's own functions raise it; a
// failure without errno gets the library's message, and its problem as
// strerror, which str() shows beside the filename.
void raiseOsError(int systemError, const std::string& path, const char* message,
                  const std::string& problem) {
    const py::object filename = pathObject(path);
    if (systemError != 0) {
        raise(PyExc_OSError, py::make_tuple(systemError, std::strerror(systemError), filename));
        return;
    }
    py::dict attributes;
    attributes["filename"] = filename;
    attributes["strerror"] = py::str(problem);
    raise(PyExc_OSError, py::make_tuple(message), attributes);
}

// Both attributes are set even when no figures exist, as None, so Python code can read them
// without testing for their presence first.
void raiseMemoryError(const char* message, py::object needed, py::object available) {
    py::dict attributes;
    attributes["needed_bytes"] = std::move(needed);
    attributes["available_bytes"] = std::move(available);
    raise(PyExc_MemoryError, py::make_tuple(message), attributes);
}

void raiseError(const Error& error) {
    switch (error.kind()) {
        case ErrorKind::kUnopenable:
        case ErrorKind::kReadFailed:
        case ErrorKind::kWriteFailed:
        case ErrorKind::kInputIsOutput:
        case ErrorKind::kScratchFailed:
        case ErrorKind::kDiskShort:
            raiseOsError(error.systemError(), error.path(), error.what(), error.problem());
            return;
        case ErrorKind::kMalformed:
        case ErrorKind::kTooManyRecords: {
            py::dict attributes;
            attributes["path"] = pathObject(error.path());
            attributes["line"] =
                error.line() != 0 ? py::object(py::int_(error.line())) : py::none();
            attributes["field"] = error.field() != Field::kNone
                                      ? py::object(py::str(fieldName(error.field())))
                                      : py::none();
            raise(treeFileError, py::make_tuple(error.what()), attributes);
            return;
        }
        case ErrorKind::kCostOverflow:
            PyErr_SetString(PyExc_OverflowError, error.what());
            return;
        case ErrorKind::kMemoryShort:
            raiseMemoryError(error.what(), py::int_(error.neededBytes()),
                             py::int_(error.availableBytes()));
            return;
        case ErrorKind::kOutOfMemory:
            raiseMemoryError(error.what(), py::none(), py::none());
            return;
        case ErrorKind::kStopped:
            // The package's observer stops a run only for a Python exception,
            // which it raises itself; this is a stop asked for otherwise.
            PyErr_SetString(PyExc_KeyboardInterrupt, error.what());
            return;
    }
    PyErr_SetString(PyExc_RuntimeError, error.what());
}

}  // namespace

void registerErrors(py::module_& module) {
    py::dict defaults;
    // The dict becomes the class's own namespace, so an instance made directly from Python, with
    // nothing set on it, still answers None for all three names.
    for (const char* name : {"path", "line", "field"}) defaults[name] = py::none();
    treeFileError = PyErr_NewExceptionWithDoc("tree_condense.TreeFileError", kTreeFileErrorDoc,
                                              PyExc_ValueError, defaults.ptr());
    if (treeFileError == nullptr) throw py::error_already_set();
    // The module takes a reference of its own; the one from the creation stays with the static
    // pointer, so deleting the name from the module does not free the type.
    module.add_object("TreeFileError", py::handle(treeFileError));

    // An exception that neither handler matches leaves the lambda again, which makes pybind11 go
    // on to the translators registered before this one.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const Error& error) {
            raiseError(error);
        } catch (const MemoryShortage& shortage) {
            // Before pybind11's own translation of std::bad_alloc, which
            // would drop the figures.
            const std::string message =
                "not enough memory: about " + std::to_string(shortage.neededMiB()) +
                " MiB are needed, but only " + std::to_string(shortage.availableMiB()) +
                " MiB are available";
            raiseMemoryError(message.c_str(), py::int_(shortage.needed()),
                             py::int_(shortage.available()));
        }
    });
}

}  // namespace tree_condense::python
