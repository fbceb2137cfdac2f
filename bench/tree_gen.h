// Tree pairs for the benchmarks, built in memory: shapes over positions
// 0..N-1 (position 0 the root, every parent at a smaller position, so always a
// tree), node ids per position, and the second tree derived from the first.
// Shared by tc_gen_trees and the micro-benchmarks; see gen_trees.cpp for the
// shapes and id patterns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "index/hash.h"

namespace tree_condense::bench {

// xoshiro256** seeded through splitmix64: fast, and the same stream on every
// machine for a given seed.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) {
        for (std::uint64_t& word : arState_) {
            seed += 0x9e3779b97f4a7c15ULL;
            word = detail::mix(seed);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(arState_[1] * 5, 7) * 9;
        const std::uint64_t t = arState_[1] << 17;
        arState_[2] ^= arState_[0];
        arState_[3] ^= arState_[1];
        arState_[1] ^= arState_[2];
        arState_[0] ^= arState_[3];
        arState_[2] ^= t;
        arState_[3] = rotl(arState_[3], 45);
        return result;
    }
    // Uniform in [0, bound), bound > 0 (multiply-shift; the bias is below 2^-32).
    std::uint64_t below(std::uint64_t bound) {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * bound) >> 64);
    }

  private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t arState_[4];
};

// A bijection on the low `bits` bits (bits <= 32): odd multipliers and
// xor-shifts are invertible modulo 2^bits, so distinct inputs stay distinct.
inline std::uint32_t mixBits(std::uint32_t x, std::uint32_t key, int bits) {
    const std::uint64_t mask = bits >= 32 ? 0xffffffffULL : ((1ULL << bits) - 1);
    std::uint64_t v = (x ^ key) & mask;
    const int shift = bits / 2 > 0 ? bits / 2 : 1;
    for (int round = 0; round < 3; ++round) {
        v = (v * 0x9e3779b1ULL + key) & mask;
        v ^= v >> shift;
        v = (v * 0x85ebca6bULL) & mask;
        v ^= v >> (shift > 1 ? shift - 1 : 1);
    }
    return static_cast<std::uint32_t>(v);
}

// Parent position of every position > 0; arParent[0] is unused.
inline std::vector<std::uint32_t> buildShape(std::uint32_t n, const std::string& shape, Rng& rng) {
    std::vector<std::uint32_t> arParent(n, 0);
    if (shape == "random") {
        for (std::uint32_t i = 1; i < n; ++i) {
            arParent[i] = static_cast<std::uint32_t>(rng.below(i));
        }
    } else if (shape == "deep") {
        const std::uint32_t nChains = 4;
        for (std::uint32_t i = 1; i < n; ++i) arParent[i] = i > nChains ? i - nChains : 0;
    } else if (shape == "star") {
        for (std::uint32_t i = 2; i < n; ++i) arParent[i] = 1;
    } else {                                   // broom
        const std::uint32_t chainEnd = n / 2;  // positions 0..chainEnd form the handle
        for (std::uint32_t i = 1; i < n; ++i) arParent[i] = i <= chainEnd ? i - 1 : chainEnd;
    }
    return arParent;
}

// Node id of every position.
inline std::vector<std::int32_t> buildIds(std::uint32_t n, const std::string& ids, Rng& rng) {
    std::vector<std::int32_t> arId(n);
    if (ids == "dense") {
        for (std::uint32_t i = 0; i < n; ++i) arId[i] = static_cast<std::int32_t>(i);
        for (std::uint32_t i = n - 1; i > 0; --i) {
            std::swap(arId[i], arId[rng.below(std::uint64_t{i} + 1)]);
        }
        return arId;
    }
    int shift = 0;
    if (ids == "lowzero") {
        shift = 16;
        while (shift > 0 && (1ULL << (32 - shift)) < n) --shift;
    }
    const int bits = 32 - shift;
    const auto key = static_cast<std::uint32_t>(rng.next());
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t value = std::uint64_t{mixBits(i, key, bits)} << shift;
        arId[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    return arId;
}

// Gives about (100 - share)% of the positions from 2 on a new parent, uniform
// among the earlier positions other than the current parent; the result is
// still a tree with the same root. Position 1 can only hang from the root, so
// it always keeps its edge.
inline void reparent(std::vector<std::uint32_t>& arParent, int share, Rng& rng) {
    const auto n = static_cast<std::uint32_t>(arParent.size());
    const auto moveBelow = static_cast<std::uint64_t>(100 - share);
    for (std::uint32_t i = 2; i < n; ++i) {
        if (rng.below(100) >= moveBelow) continue;
        auto newParent = static_cast<std::uint32_t>(rng.below(i - 1));
        if (newParent >= arParent[i]) ++newParent;
        arParent[i] = newParent;
    }
}

}  // namespace tree_condense::bench
