// The translator's iNES reader on any file: the header checks, then every byte that a decode
// of each bank the image has can reach, up to and past $FFFF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rom rom;
    std::string error;
    if (!parse_rom(std::vector<uint8_t>(data, data + size), rom, &error)) {
        if (error.empty()) __builtin_trap();  // a refusal without a reason
        return 0;
    }
    // Both sides of every bank boundary, the end of the address space and past it.
    static const uint32_t addresses[] = {0x8000, 0x8001, 0xBFFE, 0xBFFF, 0xC000,  0xC001,
                                         0xFFFA, 0xFFFF, 0x10000, 0x10001, 0x1BFFF, 0x1FFFF};
    volatile uint8_t sink = 0;
    for (int bank = FIXED; bank < rom.prg_banks; ++bank) {
        for (uint32_t addr : addresses) sink = uint8_t(sink + rom.byte(bank, addr, false) + rom.byte(bank, addr, true));
    }
    return 0;
}
