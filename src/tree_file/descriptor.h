// The reader's and the writer's system calls on descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tree_condense::detail {

// One read(2) of at most size bytes into buffer, retried while a signal
// interrupts it: what that read returned, 0 at end of file. It never waits
// for more bytes than the first read gives. Throws ReadFailure with the
// system's reason.
std::size_t readSome(int fd, char* buffer, std::size_t size);

// Writes the size bytes at data to fd, retrying writes a signal interrupts,
// and waiting with poll(2) while a non-blocking descriptor takes nothing
// (EAGAIN, EWOULDBLOCK). Adds every byte written to nWritten. Returns 0 once
// all are written, else the errno of the write (or poll) that failed.
int writeAll(int fd, const char* data, std::size_t size, std::uint64_t& nWritten);

}  // namespace tree_condense::detail
