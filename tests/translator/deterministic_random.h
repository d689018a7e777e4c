// splitmix64: random numbers that are the same on every platform, for the generated streams and
// the machine states the differential test starts from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint8_t byte() { return uint8_t(next()); }
    int below(int n) { return int(next() % uint64_t(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const std::vector<T>& list) { return list[size_t(below(int(list.size())))]; }
};
