// Opening a tree file by path, as both programs and the library's path-based
// functions open it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "tree_condense/error.h"
#include "tree_file/descriptor.h"

namespace tree_condense::detail {

// An open tree file, closed when it goes.
using TreeFileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// path opened for reading. Throws an Error of kind kUnopenable, naming path
// and carrying errno's value, when it cannot be opened or is a directory.
TreeFileHandle openTreeFile(const std::string& path);

// Runs read() and names path in any Error it throws but a stop (kStopped).
template <class Read>
auto readingPath(const std::string& path, Read read) -> decltype(read()) {
    try {
        return read();
    } catch (Error& error) {
        // A stop concerns the run, not the file it came in.
        if (error.path().empty() && error.kind() != ErrorKind::kStopped) error.setPath(path);
        throw;
    }
}

}  // namespace tree_condense::detail
