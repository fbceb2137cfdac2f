/*
 * Opens a path as an owned stdio stream, turning a failed open or a directory into one kind of
 * error.
 */
#include "tree_file/tree_open.h"

#include <cerrno>
#include <cstring>

#include "tree_condense/error.h"

namespace tree_condense::detail {

TreeFileHandle openTreeFile(const std::string& path) {
    TreeFileHandle file(std::fopen(path.c_str(), "r"), &std::fclose);
    // Copied at once, because later calls may overwrite errno.
    int error = errno;
    if (file != nullptr && describeOpenFile(fileno(file.get())).type == FileType::kDirectory) {
        // Opening a directory for reading can succeed, leaving no errno to report.
        error = EISDIR;
        file.reset();
    }
    if (file == nullptr) {
        throw Error(ErrorKind::kUnopenable, std::strerror(error),
                    ErrorDetails::ofSystemError(error, path));
    }
    return file;
}

}  // namespace tree_condense::detail
