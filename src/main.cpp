// tree-condense FIRST SECOND NODES: condenses the first tree against the
// second and writes the result to standard output.
//
// The run is one straight sequence: arguments, first file read and closed,
// second file read and closed, marking, condensation, output. Every failure is
// detected before the first byte of output, so a failed run writes nothing to
// standard output.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "tree_condense/condense.h"
#include "memory.h"
#include "tree_condense/tree_file.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage: tree-condense FIRST SECOND NODES\n"
    "Try 'tree-condense --help' for more information.\n";

constexpr std::string_view kHelp =
    "usage: tree-condense FIRST SECOND NODES\n"
    "\n"
    "Condense the tree in file FIRST against the tree in file SECOND and write the\n"
    "condensed first tree to standard output, in the same format.\n"
    "\n"
    "Every edge of FIRST that SECOND also has, in the same direction, and that\n"
    "touches neither root is contracted: the edge entering its tail is extended\n"
    "to its head and takes on its cost, and the tail's other edges leave the head.\n"
    "\n"
    "Arguments:\n"
    "  FIRST    tree file to condense\n"
    "  SECOND   tree file whose edges decide what is condensed\n"
    "  NODES    node count of both trees; each file holds at most NODES-1 edges\n"
    "\n"
    "A tree file holds the tree's cost and its root node, then one line\n"
    "'FROM TO COST' per edge, then the terminator line '0 0 0'.\n"
    "\n"
    "Options (alone on the command line):\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the condensed tree was written\n"
    "  1  a file could not be opened or read, was malformed, a condensed cost left\n"
    "     the 32-bit range, memory was short, or the output could not be written\n"
    "  2  wrong usage: too few arguments, or NODES out of the 32-bit range\n";

// A failure of the run, reported by main's one error printer.
struct Failure {
    int status;
    std::string message;  // printed as it stands
};

Failure withPrefix(int status, const std::string& problem) {
    return {status, "tree-condense: " + problem + "\n"};
}

// NODES is read the way atoi reads: leading white space, an optional sign,
// then the digits up to the first other character; no digits give 0. Digits
// outside the 32-bit range are refused, and a negative count acts as 0.
std::int32_t parseNodeCount(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > std::int64_t{INT32_MAX} + 1) break;
    }
    if (magnitude > (negative ? std::int64_t{INT32_MAX} + 1 : std::int64_t{INT32_MAX})) {
        throw withPrefix(kExitUsage, std::string("node count out of range: ") + text);
    }
    return negative ? 0 : static_cast<std::int32_t>(magnitude);
}

void checkMemory(std::int32_t nNodes) {
    const std::uint64_t needed = static_cast<std::uint64_t>(nNodes) * tree_condense::kRunBytesPerNode;
    const std::uint64_t available = tree_condense::availableMemory();
    if (needed > available) {
        constexpr std::uint64_t kMiB = 1024 * 1024;
        throw withPrefix(kExitFailure, "node count " + std::to_string(nNodes) + " needs about " +
                                           std::to_string((needed + kMiB - 1) / kMiB) +
                                           " MiB of memory, but only " +
                                           std::to_string(available / kMiB) + " MiB are available");
    }
}

// Opens one tree file, hands it to read, and closes it again, turning the
// reader's complaints into the run's messages.
template <class Read>
auto withTreeFile(const char* path, Read read) {
    const Failure unopenable{kExitFailure, "Unable to open file"};
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "r"), &std::fclose);
    if (file == nullptr) throw unopenable;
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) throw unopenable;
    try {
        return read(file.get());
    } catch (const tree_condense::InputError& error) {
        throw withPrefix(kExitFailure, std::string(path) + ":" + std::to_string(error.line()) +
                                           ": " + error.what());
    } catch (const tree_condense::ReadFailure&) {
        throw unopenable;
    }
}

void writeText(std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        throw tree_condense::WriteError(errno != 0 ? std::strerror(errno) : "output error");
    }
}

int run(int argc, char** argv) {
    if (argc == 2) {
        const std::string_view option = argv[1];
        if (option == "--help" || option == "-h") {
            writeText(kHelp);
            return 0;
        }
        if (option == "--version") {
            writeText("tree-condense " TC_VERSION "\n");
            return 0;
        }
    }
    if (argc < 4) throw Failure{kExitUsage, std::string(kUsage)};

    const std::int32_t nNodes = parseNodeCount(argv[3]);
    checkMemory(nNodes);

    tree_condense::FileCondenser condenser(nNodes);
    withTreeFile(argv[1], [&](std::FILE* file) { condenser.readFirst(file); });
    withTreeFile(argv[2], [&](std::FILE* file) { condenser.markAgainst(file); });
    const tree_condense::TreeFile& first = condenser.condense();
    tree_condense::writeTree(stdout, first.cost, first.rootNodeIdx, first.arEdges);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Failure> failure;
    try {
        return run(argc, argv);
    } catch (const Failure& caught) {
        failure = caught;
    } catch (const tree_condense::CostOverflow& error) {
        failure = withPrefix(kExitFailure, error.what());
    } catch (const tree_condense::WriteError& error) {
        failure = withPrefix(kExitFailure, std::string("write error: ") + error.what());
    } catch (const std::bad_alloc&) {
        failure = withPrefix(kExitFailure, "out of memory");
    }
    std::fputs(failure->message.c_str(), stderr);
    return failure->status;
}
