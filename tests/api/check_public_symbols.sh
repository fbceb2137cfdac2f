#!/usr/bin/env bash
# Every symbol the library defines outside tree_condense::detail is one that
# a public header declares, so that the headers are the whole of what the
# library offers and nothing internal is reachable by accident.
#
#   bash check_public_symbols.sh PATH_TO_libtree_condense.a PATH_TO_include_dir
#
# Only strong definitions count: weak ones (W, V) are the instantiations of
# templates and inline functions, which the headers that define them declare,
# and which a debug build emits by the hundred for the standard library.
#
# A symbol of the library's namespace passes when every part of its name
# (class, member, function) is a word of some public header; anything
# defined outside the namespace, other than the C++ runtime's and the
# compilers' own (std::, and reserved names that begin with "__", such as
# clang's __clang_call_terminate), fails.
set -euo pipefail
library=$1
headers=$2/tree_condense

command -v nm >/dev/null || { echo "SKIP: nm is not installed"; exit 0; }

words=$(cat "$headers"/*.h | grep -oE '~?[A-Za-z_][A-Za-z0-9_]*' | sort -u)
problems=()
nChecked=0
while IFS= read -r symbol; do
    case $symbol in
        # The compilers' and the runtime's own (reserved names with "__").
        "DW.ref."* | "guard variable for "* | __* | std::* | \
            "void std::"* | "bool std::"* | "typeinfo for std::"* | "typeinfo name for std::"*)
            continue ;;
    esac
    symbol=${symbol#typeinfo name for }
    symbol=${symbol#typeinfo for }
    symbol=${symbol#vtable for }
    case $symbol in
        tree_condense::detail::*) continue ;;
        tree_condense::*) ;;
        *) problems+=("defined outside the library's namespace: $symbol"); continue ;;
    esac
    name=${symbol%%(*}
    name=${name//\[abi:cxx11\]/}
    name=${name#tree_condense::}
    nChecked=$((nChecked + 1))
    IFS=':' read -ra parts <<<"${name//::/:}"
    for part in "${parts[@]}"; do
        part=${part#\~}
        grep -qxF "$part" <<<"$words" || {
            problems+=("not declared in a public header: $symbol")
            break
        }
    done
done < <(nm -C --defined-only --extern-only "$library" |
    awk 'NF >= 3 && $2 ~ /^[TDRBu]$/ { $1 = ""; $2 = ""; print substr($0, 3) }' | sort -u)

((nChecked > 0)) || problems+=("no public symbol found in $library")
if ((${#problems[@]} > 0)); then
    printf '%s\n' "${problems[@]}" >&2
    echo "0 passed, ${#problems[@]} failed"
    exit 1
fi
echo "$nChecked public symbols, each declared in a public header"
