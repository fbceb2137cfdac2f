#!/usr/bin/env bash
# The library offers what its public headers declare and nothing else:
#
#   bash check_public_symbols.sh INCLUDE_DIRS libtree_condense.a [libtree_condense.so]
#
# INCLUDE_DIRS is a colon-separated list of directories with tree_condense/
# below them (the sources' and the build's, which holds the generated
# version.h).
#
# The static library: every symbol it defines outside tree_condense::detail
# is one that a public header declares, so that nothing internal is reachable
# by accident. Only strong definitions count: weak ones (W, V) are the
# instantiations of templates and inline functions, which the headers that
# define them declare, and which a debug build emits by the hundred for the
# standard library.
#
# The shared library: its dynamic symbol table (nm -D) holds the public API
# alone, weak symbols included, nothing of tree_condense::detail and nothing
# outside the library's namespace; and it exports every public symbol of the
# static library, which a program linking it would otherwise miss.
#
# A symbol of the library's namespace passes when every part of its name
# (class, member, function) is a word of some public header; anything
# defined outside the namespace, other than the C++ runtime's and the
# compilers' own (std::, and reserved names that begin with "__", such as
# clang's __clang_call_terminate), fails in the static library.
set -euo pipefail
IFS=':' read -ra includeDirs <<<"$1"
static=$2
shared=${3:-}

command -v nm >/dev/null || { echo "SKIP: nm is not installed"; exit 0; }

words=$(for dir in "${includeDirs[@]}"; do cat "$dir"/tree_condense/*.h; done |
    grep -oE '~?[A-Za-z_][A-Za-z0-9_]*' | sort -u)
problems=()

# Prints the symbols of nm's output lines ("ADDRESS TYPE NAME") whose type
# matches the pattern $1.
symbolsOfType() { awk -v types="$1" 'NF >= 3 && $2 ~ types { $1 = ""; $2 = ""; print substr($0, 3) }' | sort -u; }

# Checks one symbol against the headers; $2 says where it came from (static
# or shared). Adds the symbol to public when it is public.
public=()
checkSymbol() {
    local symbol=$1 where=$2 name part
    case $symbol in
        # The compilers' and the runtime's own (reserved names with "__").
        "DW.ref."* | "guard variable for "* | __* | std::* | \
            "void std::"* | "bool std::"* | "typeinfo for std::"* | "typeinfo name for std::"*)
            if [[ $where == shared ]]; then problems+=("exported by the shared library: $symbol"); fi
            return 0 ;;
    esac
    name=${symbol#typeinfo name for }
    name=${name#typeinfo for }
    name=${name#vtable for }
    case $name in
        tree_condense::detail::*)
            if [[ $where == shared ]]; then problems+=("exported by the shared library: $symbol"); fi
            return 0 ;;
        tree_condense::*) ;;
        *) problems+=("defined outside the library's namespace ($where): $symbol"); return 0 ;;
    esac
    name=${name%%(*}
    name=${name//\[abi:cxx11\]/}
    name=${name#tree_condense::}
    IFS=':' read -ra parts <<<"${name//::/:}"
    for part in "${parts[@]}"; do
        part=${part#\~}
        grep -qxF "$part" <<<"$words" || {
            problems+=("not declared in a public header ($where): $symbol")
            return 0
        }
    done
    public+=("$symbol")
}

while IFS= read -r symbol; do
    checkSymbol "$symbol" static
done < <(nm -C --defined-only --extern-only "$static" | symbolsOfType '^[TDRBu]$')
staticPublic=("${public[@]}")
((${#staticPublic[@]} > 0)) || problems+=("no public symbol found in $static")
summary="${#staticPublic[@]} public symbols in $(basename "$static"), each declared in a public header"

if [[ -n $shared ]]; then
    exported=$(nm -DC --defined-only "$shared" | symbolsOfType '.')
    while IFS= read -r symbol; do
        checkSymbol "$symbol" shared
    done <<<"$exported"
    for symbol in "${staticPublic[@]}"; do
        grep -qxF "$symbol" <<<"$exported" || problems+=("not exported by the shared library: $symbol")
    done
    summary+="; $(grep -c . <<<"$exported") exported by $(basename "$shared"), the public API alone"
fi

if ((${#problems[@]} > 0)); then
    printf '%s\n' "${problems[@]}" >&2
    echo "${#problems[@]} problems"
    exit 1
fi
echo "$summary"
