// What the command lines of tree-condense and tree-check share: texts written
// at once to standard output, and the options each takes alone.
#pragma once

#include <string>
#include <string_view>

namespace tree_condense::programs {

// Writes text to standard output as tree_condense::writeText does. Throws
// WriteError.
void writeText(std::string_view text);

// A file size limit (RLIMIT_FSIZE) then fails the write that reaches it,
// which the writer reports and cuts back, instead of killing the process with
// a partial record in the file.
void ignoreFileSizeSignal();

// The version text, as GNU programs give it: "PROGRAM (tree-condense)
// VERSION", the copyright line, the licence, and the lines on the freedom to
// change it and the absence of warranty. VERSION is the programs' own, that
// of the headers they were built with.
std::string versionText(std::string_view program);

// When the command line is one of -h, --help or --version alone, writes help
// or version and returns true; otherwise returns false, having written
// nothing. The help is helpTop, the paragraph on these options,
// helpExitStatus, then where to report bugs and the home page, as GNU
// programs end theirs. Throws WriteError.
bool writeOptionText(int argc, char** argv, std::string_view helpTop,
                     std::string_view helpExitStatus, std::string_view version);

}  // namespace tree_condense::programs
