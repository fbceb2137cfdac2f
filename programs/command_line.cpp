#include "command_line.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tree_condense/tree_file.h"
#include "tree_file/descriptor.h"

namespace tree_condense {

// Past stdio, as the tree is written, so that a non-blocking standard output
// is waited on rather than failed.
void writeText(std::string_view text) {
    errno = 0;
    if (std::fflush(stdout) != 0) {
        throw WriteError(errno != 0 ? std::strerror(errno) : "output error");
    }
    std::uint64_t nWritten = 0;
    if (const int error = detail::writeAll(fileno(stdout), text.data(), text.size(), nWritten);
        error != 0) {
        throw WriteError(std::strerror(error));
    }
}

std::string versionText(std::string_view program, std::string_view version) {
    return std::string(program) + " " + std::string(version) +
           "\n"
           "Copyright (c) 2026 The tree-condense authors\n"
           "License: MIT <https://opensource.org/licenses/MIT>\n";
}

bool writeOptionText(int argc, char** argv, std::string_view helpTop,
                     std::string_view helpExitStatus, std::string_view version) {
    if (argc != 2) return false;
    const std::string_view option = argv[1];
    if (option == "--help" || option == "-h") {
        writeText(std::string(helpTop) +
                  "Options (alone on the command line):\n"
                  "  -h, --help   show this help and exit\n"
                  "  --version    show the version and exit\n"
                  "\n" +
                  std::string(helpExitStatus));
        return true;
    }
    if (option == "--version") {
        writeText(version);
        return true;
    }
    return false;
}

}  // namespace tree_condense
