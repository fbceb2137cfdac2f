#include "tree_file/descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "progress/progress.h"
#include "tree_condense/error.h"
#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

OpenFile describeOpenFile(int fd) {
    OpenFile file;
    struct stat info {};
    if (fstat(fd, &info) != 0) return file;
    file.type = S_ISREG(info.st_mode)   ? FileType::kRegular
                : S_ISDIR(info.st_mode) ? FileType::kDirectory
                                        : FileType::kOther;
    // On failure fcntl gives -1, which has every bit set, so without the sign test O_APPEND would
    // seem present.
    const int flags = fcntl(fd, F_GETFL);
    file.appending = flags >= 0 && (flags & O_APPEND) != 0;
    file.size = info.st_size;
    file.device = info.st_dev;
    file.inode = info.st_ino;
    return file;
}

std::size_t readSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) {
            const int error = errno;
            throw ReadFailure(ErrorKind::kReadFailed, std::strerror(error),
                              ErrorDetails::ofSystemError(error));
        }
        // A signal may have come to stop the run (a program's SIGINT): a read
        // that waits on a silent pipe would otherwise never let it know.
        progressCheck();
    }
}

int writeAll(int fd, const char* data, std::size_t size, std::uint64_t& nWritten) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                // As for a read: a full pipe whose reader has stopped reading
                // would otherwise hold a stop asked for by a signal.
                progressCheck();
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            // A non-blocking pipe or socket that is full: wait, as a blocking
            // one would, for its reader. A reader that is gone shows in the
            // next write.
            pollfd wanted{fd, POLLOUT, 0};
            while (::poll(&wanted, 1, -1) < 0) {
                if (errno != EINTR) return errno;
                progressCheck();
            }
            continue;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        nWritten += static_cast<std::uint64_t>(written);
        // A signal that comes once part of a write is done cuts the write
        // short instead of failing it.
        if (size > 0) progressCheck();
    }
    return 0;
}

bool isEmptiedOutput(const std::string& path) {
    const OpenFile output = describeOpenFile(STDOUT_FILENO);
    struct stat input {};
    // stat follows symbolic links, so a link to the output matches too. Inode numbers are unique
    // only within a device, hence both comparisons.
    return output.type == FileType::kRegular && !output.appending && output.size == 0 &&
           stat(path.c_str(), &input) == 0 && input.st_dev == output.device &&
           input.st_ino == output.inode;
}

}  // namespace tree_condense::detail

namespace tree_condense {

void requireInputIsNotOutput(const std::string& path) {
    if (detail::isEmptiedOutput(path)) {
        throw Error(ErrorKind::kInputIsOutput, "input file is output file",
                    ErrorDetails::atPath(path));
    }
}

}  // namespace tree_condense
