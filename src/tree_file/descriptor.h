// The reader's and the writer's system calls on descriptors, and the check
// the programs make on standard output before they read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tree_condense::detail {

enum class FileType { kRegular, kDirectory, kOther };

// What fstat and fcntl say of an open descriptor, as far as the reader and
// the writer care.
struct OpenFile {
    FileType type = FileType::kOther;
    bool appending = false;  // opened with O_APPEND
    off_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// fd described; kOther when fstat fails.
OpenFile describeOpenFile(int fd);

// One read(2) of at most size bytes into buffer, retried while a signal
// interrupts it: what that read returned, 0 at end of file. It never waits
// for more bytes than the first read gives. Throws ReadFailure (kReadFailed)
// with the system's reason; after an interrupted read it asks the progress
// observer, whose stop it throws.
std::size_t readSome(int fd, char* buffer, std::size_t size);

// Writes the size bytes at data to fd, retrying writes a signal interrupts,
// and waiting with poll(2) while a non-blocking descriptor takes nothing
// (EAGAIN, EWOULDBLOCK). Adds every byte written to nWritten. Returns 0 once
// all are written, else the errno of the write (or poll) that failed. After
// an interrupted or short write it asks the progress observer, whose stop
// it throws.
int writeAll(int fd, const char* data, std::size_t size, std::uint64_t& nWritten);

// Whether standard output is the file at path (the same device and inode)
// and was emptied for this run: a regular file, empty, not opened for
// appending, as after "> path". Reading path would then find nothing of what
// it held. False when path or standard output cannot be examined.
bool isEmptiedOutput(const std::string& path);

}  // namespace tree_condense::detail
