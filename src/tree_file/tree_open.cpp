/*
 * Opens a path into an owned stdio stream, funnelling each failure into one throw that carries the
 * saved errno value.
 */
#include "tree_file/tree_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/open_descriptor.h"
#include "tree_condense/error.h"

namespace tree_condense::detail {

TreeFileHandle openTreeFile(const std::string& path) {
    TreeFileHandle file(nullptr, &std::fclose);
    const int fd = openDescriptor(path.c_str(), O_RDONLY);
    int error = errno;
    if (fd >= 0) {
        file.reset(::fdopen(fd, "r"));
        if (file == nullptr) {
            // Saved before close, which may overwrite errno; a failed fdopen leaves fd open.
            error = errno;
            ::close(fd);
        }
    }
    // A read-only open of a directory succeeds, so it is turned away here.
    if (file != nullptr && describeOpenFile(fileno(file.get())).type == FileType::kDirectory) {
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
