/*
 * Puts together the text of an Error and gives the printable names of error kinds and fields. The
 * constructor and setPath both end in compose, which rebuilds text_ from problem_ and details_, so
 * a path learnt later still reaches the text. formatMessage then turns an error into what a
 * program prints.
 */
#include "tree_condense/error.h"

#include <string>
#include <utility>

namespace tree_condense {

const char* kindName(ErrorKind kind) {
    // No default: a new kind without its name here is a compiler warning.
    switch (kind) {
        case ErrorKind::kUnopenable:
            return "kUnopenable";
        case ErrorKind::kReadFailed:
            return "kReadFailed";
        case ErrorKind::kMalformed:
            return "kMalformed";
        case ErrorKind::kTooManyRecords:
            return "kTooManyRecords";
        case ErrorKind::kCostOverflow:
            return "kCostOverflow";
        case ErrorKind::kMemoryShort:
            return "kMemoryShort";
        case ErrorKind::kOutOfMemory:
            return "kOutOfMemory";
        case ErrorKind::kWriteFailed:
            return "kWriteFailed";
        case ErrorKind::kInputIsOutput:
            return "kInputIsOutput";
        case ErrorKind::kScratchFailed:
            return "kScratchFailed";
        case ErrorKind::kDiskShort:
            return "kDiskShort";
        case ErrorKind::kStopped:
            return "kStopped";
    }
    // Reached only by a value that matches no case, such as one cast from an integer.
    return "";
}

const char* fieldName(Field field) {
    switch (field) {
        case Field::kNone:
            return "";
        case Field::kTreeCost:
            return "tree cost";
        case Field::kRootNode:
            return "root node";
        case Field::kTailNode:
            return "tail node";
        case Field::kHeadNode:
            return "head node";
        case Field::kEdgeCost:
            return "edge cost";
    }
    return "";
}

// The base is initialised before the members, so it copies problem before problem_ moves from it.
Error::Error(ErrorKind kind, std::string problem, ErrorDetails details)
    : std::runtime_error(problem),
      kind_(kind),
      problem_(std::move(problem)),
      details_(std::move(details)) {
    compose();
}

void Error::setPath(std::string path) {
    details_.path = std::move(path);
    compose();
}

void Error::compose() {
    text_.clear();
    if (!details_.path.empty()) {
        text_.append(details_.path);
        if (details_.line != 0) text_.append(":").append(std::to_string(details_.line));
        text_.append(": ");
    }
    text_.append(problem_);
    if (!details_.compressor.empty()) {
        const std::string& tool = details_.compressor;
        // For gzip and a.gz this ends in "<(gzip -dc a.gz))", the last parenthesis closing the
        // remark.
        text_.append(" (the file looks ")
            .append(tool)
            .append("-compressed: read it through <(")
            .append(tool)
            .append(" -dc ")
            .append(details_.path.empty() ? "FILE" : details_.path)
            .append("))");
    }
}

std::string formatMessage(const Error& error, std::string_view program) {
    // These two kinds give a fixed text without program name, path or line end.
    if (error.kind() == ErrorKind::kUnopenable || error.kind() == ErrorKind::kReadFailed) {
        return "Unable to open file";
    }
    return std::string(program) + ": " + error.what() + "\n";
}

}  // namespace tree_condense
