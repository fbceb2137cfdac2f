// The programs' one error printer: every failure of a run reaches standard
// error here, once, in the form "PROGRAM: FILE:LINE: problem" (or the
// library's "Unable to open file"), and becomes the exit status.
#pragma once

#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "tree_condense/error.h"

namespace tree_condense::programs {

// Wrong usage, found by a program itself: its message exactly as printed.
struct UsageError {
    std::string message;
};

// "PROGRAM: problem" and a line break, the form of every message.
inline UsageError usageError(std::string_view program, const std::string& problem) {
    return {std::string(program) + ": " + problem + "\n"};
}

// Returns body()'s status. A UsageError ends the run with usageStatus, an
// Error of the library (or an allocation that fails) with errorStatus, each
// after its message.
template <class Body>
int reportFailures(std::string_view program, int usageStatus, int errorStatus, Body body) {
    std::string message;
    int status = errorStatus;
    try {
        return body();
    } catch (const UsageError& usage) {
        message = usage.message;
        status = usageStatus;
    } catch (const Error& error) {
        message = formatMessage(error, program);
    } catch (const std::bad_alloc&) {
        message = formatMessage(Error(ErrorKind::kOutOfMemory, "out of memory"), program);
    }
    std::fputs(message.c_str(), stderr);
    return status;
}

}  // namespace tree_condense::programs
