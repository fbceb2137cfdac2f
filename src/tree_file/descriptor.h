// The reader's system calls on descriptors.
#pragma once

#include <cstddef>

namespace tree_condense::detail {

// One read(2) of at most size bytes into buffer, retried while a signal
// interrupts it: what that read returned, 0 at end of file. It never waits
// for more bytes than the first read gives. Throws ReadFailure with the
// system's reason.
std::size_t readSome(int fd, char* buffer, std::size_t size);

}  // namespace tree_condense::detail
