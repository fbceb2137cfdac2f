// Hashing and memory look-ahead shared by the condensing indexes.
//
// Node values come from the input, so every table hashes them with a per-run
// random seed: a file cannot be crafted to make the probes collide. Tests can
// hand an index fixed HashParams instead, to make collisions on purpose.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tree_condense::detail {

// A bijective 64-bit mixer (the splitmix64 finaliser).
inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// The seed of this run, the same for every call: the clock and the stack's
// address, mixed.
inline std::uint64_t runSeed() {
    static const std::uint64_t seed = [] {
        int local = 0;
        const auto now =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return mix(now * 0x9e3779b97f4a7c15ULL ^ reinterpret_cast<std::uintptr_t>(&local));
    }();
    return seed;
}

// The constants an index hashes with. forRun() derives them from the run's
// seed; tests construct them directly.
struct HashParams {
    std::uint64_t seed = 0;        // xored into every value before it is hashed
    std::uint64_t multiplier = 1;  // odd: a multiply-shift hash's factor
    std::uint64_t tagMultiplier = 1;

    static HashParams forRun() {
        const std::uint64_t seed = runSeed();
        const std::uint64_t multiplier = mix(seed) | 1;
        return {seed, multiplier, mix(multiplier) | 1};
    }
};

inline std::uint64_t pairKey(std::int32_t fromIdx, std::int32_t toIdx) {
    return std::uint64_t{static_cast<std::uint32_t>(fromIdx)} << 32 |
           static_cast<std::uint32_t>(toIdx);
}

// Cells for nKeys keys at a load of 0.8: the hash of node values is the
// largest index alive at the run's peak of memory, and a cell probed next is
// mostly on the same cache line. Any count works: a hash is mapped onto the
// cells by a multiply-shift, not a mask, so there is no rounding up to a power
// of two, which would cost up to twice the memory.
inline std::size_t capacityFor(std::size_t nKeys) { return nKeys + nKeys / 4 + 2; }

// The cell of [0, nCells) that a 64-bit hash maps to: its high bits scaled.
inline std::size_t cellFor(std::uint64_t hash, std::size_t nCells) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * nCells) >> 64);
}

// Linear probing's next cell, wrapping at the end.
inline std::size_t nextCell(std::size_t cell, std::size_t nCells) {
    return ++cell == nCells ? 0 : cell;
}

// Memory look-ahead. Every loop over a table probes memory far apart; asking
// for the memory of the item so many places ahead keeps several misses in
// flight. Too short a distance leaves the loop waiting on each miss; too long
// a one evicts lines before they are used and, in the loops that chase one
// scattered line an item, asks for lines of items whose addresses are still
// unknown. Two distances measured best:
//
//  * kAhead, for the loops of the step-by-step path over hash tables at high
//    load, where an item may probe several cells;
//  * kSweepAhead, for the tight loops of the tree path and the batched
//    lookups, which touch one scattered line an item and do little else, so
//    that more misses fit in flight.
//
// bench/micro_bench.cpp's marking and condensing benchmarks check both.
inline constexpr std::size_t kAhead = 16;
inline constexpr std::size_t kSweepAhead = 32;

// The empty asm gives the call an effect the compiler must keep: a helper
// that does nothing but prefetch would otherwise count as free of effects, and
// where it is not inlined its calls are dropped.
inline void prefetch(const void* address) {
    asm volatile("" : : "r"(address));
    __builtin_prefetch(address);
}

// A slot or label held as a 32-bit value, as an array subscript. Callers have
// made sure it is not one of the negative markers the passes use.
inline std::size_t asIndex(std::int32_t index) {
    assert(index >= 0);
    return static_cast<std::size_t>(index);
}

}  // namespace tree_condense::detail
