#include "dispatch.h"

#include "mapper.h"

// The translation for an address of $8000-$FFFF with the mapped bank, or null for a miss.
static Translation lookup(uint16_t addr, int32_t bank) {
    const DispatchEntry& entry = dispatch_table[addr - 0x8000];
    if (entry.direct) return entry.direct;
    if (entry.banked && bank >= 0 && bank <= 7) return entry.banked->by_bank[bank];
    return nullptr;
}

int32_t dispatch_call(uint16_t addr) {
    if (addr < 0x8000) {
        dispatch_miss(addr);
        return 0;
    }
    Translation translation = lookup(addr, prg_bank);
    if (!translation) {
        dispatch_miss(addr);
        return 0;
    }
    translation();
    return 1;
}

// The game keeps a copy of bank 1's routine library at $6C90-$7FFF of the cartridge RAM and
// calls it there from every bank. The copy runs as bank 1's translation of the address +
// $3870, with the mapped bank left as it is, so its own reads and calls of $8000-$BFFF reach
// the bank its caller mapped, as on the console.
int32_t dispatch_ram_code(uint16_t addr) {
    if (uint16_t(addr - 0x6C90) > 0x136F) return 0;
    uint16_t mapped = uint16_t(addr + 0x3870);
    Translation translation = lookup(mapped, 1);
    if (!translation) {
        int32_t mapped_bank = prg_bank;
        prg_bank = 1;  // the miss is reported with bank 1 as the mapped bank
        dispatch_miss(mapped);
        prg_bank = mapped_bank;
        return 1;
    }
    translation();
    return 1;
}
