#include "tree_file/descriptor.h"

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

}  // namespace tree_condense::detail
