#include "dispatch.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "mapper.h"

int32_t dispatch_nesting = 0;
int32_t dispatch_nesting_max = 0;
size_t dispatch_stack_deepest = 0;
int32_t dispatch_refused_count = 0;

// The bounds of the native stack of the thread that runs the game, read at its first dispatch.
static uintptr_t stack_top = 0, stack_low = 0;

static void read_stack_bounds() {
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
    }
    stack_low = uintptr_t(base);
    stack_top = stack_low + size;
}

// Runs a translation as a nested native call, unless the stack that is left is too short.
static int32_t run_nested(Translation translation, uint16_t addr) {
    if (!stack_top) read_stack_bounds();
    uintptr_t here = uintptr_t(__builtin_frame_address(0));
    if (here > stack_low && here < stack_top) {
        size_t used = stack_top - here;
        if (used > dispatch_stack_deepest) dispatch_stack_deepest = used;
        if (here - stack_low < DISPATCH_STACK_RESERVE) {
            if (dispatch_refused_count++ == 0)
                std::fprintf(stderr,
                             "[Dispatch] NESTING: $%04X (bank %d) not called: %d dispatched calls in progress "
                             "hold %zu bytes of native stack; translations that jump to each other through the "
                             "dispatcher never returned\n",
                             addr, prg_bank, dispatch_nesting, used);
            return 0;
        }
    }
    if (++dispatch_nesting > dispatch_nesting_max) dispatch_nesting_max = dispatch_nesting;
    translation();
    --dispatch_nesting;
    return 1;
}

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
    return run_nested(translation, addr);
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
    run_nested(translation, mapped);
    return 1;
}
