/*
 * Moves a descriptor that landed on a standard stream's number to a higher one, leaving errno as
 * the failing call set it.
 */
#include "system/open_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tree_condense::detail {

int offStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // close may overwrite the errno that tells why fcntl failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

int openDescriptor(const char* path, int flags, mode_t mode) {
    return offStandardStreams(::open(path, flags | O_CLOEXEC, mode));
}

}  // namespace tree_condense::detail
