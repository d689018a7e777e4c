// Battery-save contents for the tests: a pattern told apart by its seed, and the cartridge RAM
// as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "battery.h"
#include "machine.h"

inline std::vector<uint8_t> pattern(uint8_t seed, size_t size = SRAM_SIZE) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7);
    return bytes;
}

inline std::vector<uint8_t> cart_ram_bytes() { return std::vector<uint8_t>(cart_ram, cart_ram + SRAM_SIZE); }
