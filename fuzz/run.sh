#!/usr/bin/env bash
# Builds the two fuzz targets through CMake (TREE_CONDENSE_BUILD_FUZZERS) and
# runs each for SECONDS (default 60), both at
# once, one core each. Exits non-zero if either target finds a crash, a
# mismatch, a leak or a hang.
#
#   fuzz/run.sh [SECONDS]
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz in the repository),
# CXX (default clang++), FUZZ_VECTOR_PARSER (ON, the default, or OFF: the
# build's TREE_CONDENSE_VECTOR_PARSER, so that OFF fuzzes the portable record
# parser on any CPU). Crash inputs are kept in FUZZ_BUILD_DIR/artifacts;
# rerun one with FUZZ_BUILD_DIR/fuzz/fuzz_reader FILE (or fuzz_run FILE).
# The committed seed corpus is copied to a temporary directory and never grown.
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
    echo "usage: fuzz/run.sh [SECONDS]" >&2
    exit 2
fi

vector_parser=${FUZZ_VECTOR_PARSER:-ON}
if ! [[ $vector_parser =~ ^(ON|OFF)$ ]]; then
    echo "run.sh: FUZZ_VECTOR_PARSER must be ON or OFF, not '$vector_parser'" >&2
    exit 2
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$repo/build-fuzz}
cxx=${CXX:-clang++}
# shellcheck disable=SC2054  # the commas belong to -fsanitize
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer)
mkdir -p "$build"

# A compiler that can build and link a libFuzzer target.
can_fuzz() {
    command -v "$cxx" >/dev/null 2>&1 || return 1
    printf '%s\n' '#include <cstdint>' '#include <cstddef>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
        >"$build/probe.cpp"
    "$cxx" "${flags[@]}" "$build/probe.cpp" -o "$build/probe" >/dev/null 2>&1
}

if ! can_fuzz; then
    echo "run.sh: $cxx cannot build a libFuzzer target; installing clang" >&2
    if [[ $(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo); fi
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y clang libclang-rt-14-dev
    cxx=clang++
    if ! can_fuzz; then
        echo "run.sh: still cannot build a libFuzzer target with $cxx" >&2
        exit 1
    fi
fi
rm -f "$build/probe.cpp" "$build/probe"

echo "run.sh: building fuzz_reader and fuzz_run in $build (vector parser $vector_parser)"
cmake -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTREE_CONDENSE_BUILD_FUZZERS=ON -DBUILD_TESTING=OFF \
    -DTREE_CONDENSE_BUILD_BENCH=OFF -DTREE_CONDENSE_VECTOR_PARSER="$vector_parser" >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target fuzz_reader fuzz_run >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tc-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=$build/artifacts
mkdir -p "$artifacts"

pids=()
for target in reader run; do
    mkdir -p "$work/corpus-$target"
    cp "$repo/fuzz/corpus/$target"/* "$work/corpus-$target/"
    "$build/fuzz/fuzz_$target" \
        -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -dict="$repo/fuzz/tree.dict" \
        -artifact_prefix="$artifacts/$target-" \
        "$work/corpus-$target" >"$build/fuzz_$target.log" 2>&1 &
    pids+=($!)
done

status=0
for i in 0 1; do
    target=$([[ $i -eq 0 ]] && echo reader || echo run)
    if wait "${pids[$i]}"; then
        result=ok
    else
        result=FAILED
        status=1
    fi
    echo "== fuzz_$target: $result (log: $build/fuzz_$target.log)"
    # The last coverage line and the run count.
    grep -E '^#[0-9]+' "$build/fuzz_$target.log" | tail -n 1 || true
    grep -E '^Done [0-9]+ runs' "$build/fuzz_$target.log" || true
    if [[ $result == FAILED ]]; then
        grep -E 'ERROR|fuzz_(reader|run): |Test unit written|SUMMARY' \
            "$build/fuzz_$target.log" | head -n 20 || true
    fi
done
exit "$status"
