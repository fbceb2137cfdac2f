// What tests read back from the files a run wrote.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tree_condense::test {

// Everything in file, from its start.
inline std::string readAll(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char arBuffer[4096];
    for (std::size_t n; (n = std::fread(arBuffer, 1, sizeof arBuffer, file)) > 0;) {
        text.append(arBuffer, n);
    }
    return text;
}

}  // namespace tree_condense::test
