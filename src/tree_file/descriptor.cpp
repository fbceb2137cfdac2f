#include "tree_file/descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

std::size_t readSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw ReadFailure(std::strerror(errno));
    }
}

int writeAll(int fd, const char* data, std::size_t size, std::uint64_t& nWritten) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            // A non-blocking pipe or socket that is full: wait, as a blocking
            // one would, for its reader. A reader that is gone shows in the
            // next write.
            pollfd wanted{fd, POLLOUT, 0};
            while (::poll(&wanted, 1, -1) < 0) {
                if (errno != EINTR) return errno;
            }
            continue;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        nWritten += static_cast<std::uint64_t>(written);
    }
    return 0;
}

bool isEmptiedOutput(const std::string& path) {
    struct stat output {};
    struct stat input {};
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) == 0 && fstat(STDOUT_FILENO, &output) == 0 &&
           S_ISREG(output.st_mode) && output.st_size == 0 && stat(path.c_str(), &input) == 0 &&
           input.st_dev == output.st_dev && input.st_ino == output.st_ino;
}

}  // namespace tree_condense::detail
