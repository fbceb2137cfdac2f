// Descriptors the library opens itself. A process started with standard
// input, output or error closed would otherwise get one of 0, 1 and 2 for a
// file of ours: output meant for standard output would go into it, and what
// we write into it would reach whoever reads descriptor 1.
#pragma once

#include <sys/types.h>

namespace tree_condense::detail {

// fd when it is 3 or above. Else a duplicate of it from 3 on, close-on-exec,
// with fd closed; -1 with errno set (fd closed too) when no duplicate can be
// made. -1 is passed through with errno untouched.
int offStandardStreams(int fd);

// open(2) with O_CLOEXEC added, its descriptor kept off 0, 1 and 2.
int openDescriptor(const char* path, int flags, mode_t mode = 0);

}  // namespace tree_condense::detail
