// TREE_CONDENSE_API marks the declarations of the public headers that the
// library exports. The library is compiled with hidden symbols, so its shared
// form exports these and nothing else: internals cannot be linked to by
// accident, and the dynamic symbol table is the API.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define TREE_CONDENSE_API __attribute__((visibility("default")))
#else
#define TREE_CONDENSE_API
#endif
