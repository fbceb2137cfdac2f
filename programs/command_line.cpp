/*
 * Builds the help and version texts and hands each to the library's writer in one call, so a
 * failed write surfaces as an exception, not as a return value. No state is kept here except the
 * process-wide signal setting, which both programs make before anything else.
 */
#include "command_line.h"

#include <csignal>
#include <cstdio>

#include "tree_condense/tree_file.h"
#include "tree_condense/version.h"

namespace tree_condense::programs {

// The qualified name is needed: unqualified lookup would stop at this one-argument function and
// miss the library's overload.
void writeText(std::string_view text) { tree_condense::writeText(stdout, text); }

// With SIGXFSZ ignored, a write at the limit fails with EFBIG.
void ignoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

std::string versionText(std::string_view program) {
    return std::string(program) +
           " (tree-condense) " TREE_CONDENSE_VERSION_STRING
           "\n"
           "Copyright (C) 2026 The tree-condense authors\n"
           "License MIT: <https://opensource.org/licenses/MIT>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

bool writeOptionText(int argc, char** argv, std::string_view helpTop,
                     std::string_view helpExitStatus, std::string_view version) {
    // argc counts the program name, so 2 means one argument; "tree-check --help 5" has 3 and takes
    // "--help" as FILE.
    if (argc != 2) return false;
    const std::string_view option = argv[1];
    if (option == "--help" || option == "-h") {
        // TC_HOMEPAGE has to be a string literal, as it is joined to its neighbours at compile
        // time, "issues" following it with no separator.
        writeText(std::string(helpTop) +
                  "Options (alone on the command line):\n"
                  "  -h, --help   show this help and exit\n"
                  "  --version    show the version and exit\n"
                  "\n" +
                  std::string(helpExitStatus) +
                  "\n"
                  "Report bugs to: <" TC_HOMEPAGE "issues>\n"
                  "tree-condense home page: <" TC_HOMEPAGE ">\n");
        return true;
    }
    if (option == "--version") {
        writeText(version);
        return true;
    }
    return false;
}

}  // namespace tree_condense::programs
