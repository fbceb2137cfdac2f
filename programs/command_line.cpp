#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tree_condense/error.h"

namespace tree_condense::programs {

void writeText(std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        const int error = errno;
        throw WriteError(
            ErrorKind::kWriteFailed,
            std::string("write error: ") + (error != 0 ? std::strerror(error) : "output error"),
            ErrorDetails::ofSystemError(error));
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

}  // namespace tree_condense::programs
