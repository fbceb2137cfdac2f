#include "tree_file/tree_open.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tree_condense/error.h"

namespace tree_condense::detail {

FileType fileTypeOf(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return FileType::kOther;
    if (S_ISREG(info.st_mode)) return FileType::kRegular;
    return S_ISDIR(info.st_mode) ? FileType::kDirectory : FileType::kOther;
}

TreeFileHandle openTreeFile(const std::string& path) {
    TreeFileHandle file(std::fopen(path.c_str(), "r"), &std::fclose);
    int error = errno;
    if (file != nullptr && fileTypeOf(fileno(file.get())) == FileType::kDirectory) {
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
