// The dispatcher: where a bare 6502 address meets the native translation that the console
// would run there with the mapped PRG bank, and the handling of addresses without one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "translations.h"

// One entry per address of $8000-$FFFF. A direct entry calls `direct` whatever bank is
// mapped; a banked entry chooses by prg_bank among `by_bank` (slot 7 may hold the fixed-bank
// translation of the address + $4000); an entry with neither is a miss.
struct BankedEntry {
    Translation by_bank[8];
};
struct DispatchEntry {
    Translation direct;
    const BankedEntry* banked;
};
constexpr int DISPATCH_TABLE_SIZE = 0x8000;
// Generated at build time from the cartridge's translation set.
extern const DispatchEntry dispatch_table[DISPATCH_TABLE_SIZE];

int32_t dispatch_call(uint16_t addr);
int32_t dispatch_ram_code(uint16_t addr);

// ---- Nesting ----------------------------------------------------------------------------
// A dispatched call is a native call: a loop of the game's code that runs through two
// translations jumping to each other through the dispatcher nests one call per pass, where the
// console only loops. The dispatcher measures the native stack that the running code really
// has: the thread's own (its size, or for the main thread its stack limit, read once per
// thread; an unlimited or larger limit counts as DISPATCH_STACK_BOUND) or the stack of the
// coroutine channel that runs. It makes no call that would leave less than
// DISPATCH_STACK_RESERVE of it (room for the host frame with the window's work, the report and
// the exit handlers): such a nesting would never end, so the run ends there with a report on
// stderr and status 1, before the stack or the memory runs out. A game needs a few KiB, so it
// runs under a 1 MiB limit exactly as under 8 MiB.
constexpr size_t DISPATCH_STACK_RESERVE = size_t(256) << 10;
constexpr size_t DISPATCH_STACK_BOUND = size_t(64) << 20;
extern int32_t dispatch_nesting;         // dispatched calls in progress
extern int32_t dispatch_nesting_max;     // the most at once in this run
extern size_t dispatch_stack_deepest;    // the most native stack in use at a dispatch, in bytes

// The native stack the dispatcher measures the running thread against: the address range of
// the thread's stack (`low` to `top`) and the lowest address a dispatch may begin at (`floor`:
// the usable size and the reserve taken off `top`). All 0 when the system does not tell.
struct DispatchStack {
    uintptr_t low, top, floor;
};
DispatchStack dispatch_stack_of_this_thread();

// The code runs on another stack of `size` bytes from `low` (a coroutine channel's) until the
// next call; null: on the thread's own stack again.
void dispatch_use_stack(const void* low, size_t size);

// Below a small stack limit (`ulimit -s 256`, say) the main thread leaves the game too little
// stack above the reserve, and the dispatcher would end the run at its first call. The program
// is then run on a thread of its own with GAME_THREAD_STACK bytes of stack, under which it runs
// as under the usual 8 MiB limit. GAME_STACK_ROOM is the least stack above the reserve that the
// running thread must leave the game (a game needs a few KiB; the host frame's window work a
// little more).
constexpr size_t GAME_STACK_ROOM = size_t(256) << 10;
constexpr size_t GAME_THREAD_STACK = size_t(8) << 20;
// Runs body(arg) on this thread when its stack leaves GAME_STACK_ROOM above the reserve, or
// else on a new thread with a stack of GAME_THREAD_STACK bytes, and returns what body returns.
// When no such thread can be started it says so on stderr and returns 1.
int run_on_adequate_stack(int (*body)(void*), void* arg);

// ---- Misses and policies --------------------------------------------------------------

enum MissClass : uint8_t { ZERO_FILLED = 0, RTS_STUB = 1, CODE = 2 };
const char* miss_class_text(MissClass c);
MissClass classify_miss_target(uint16_t addr);

struct DispatchMissRecord {
    uint16_t addr;
    int32_t bank;
    uint64_t frame;
    uint32_t regs;  // A bits 0-7, X 8-15, Y 16-23, the reserved CPU byte 24-31
    uint8_t s;
    uint16_t call_site;
    uint8_t target_bytes[8];
    uint8_t target_class;
    char func_label[64];
    char caller_label[64];
    uint8_t stack_top[16];
};

constexpr int MISS_UNIQUE_MAX = 12;
constexpr int MISS_RING_SIZE = 16;
extern int32_t dispatch_miss_count;
extern int32_t miss_unique_count;
extern uint16_t miss_unique_addrs[MISS_UNIQUE_MAX];
extern int32_t last_miss_key;
extern int32_t last_inline_key;
extern DispatchMissRecord miss_ring[MISS_RING_SIZE];
extern int32_t miss_ring_next, miss_ring_count;

void dispatch_miss(uint16_t addr);
void inline_dispatch_miss(uint16_t site, uint8_t a);
[[noreturn]] void fatal_miss(const char* kind, uint16_t addr, int32_t bank, const char* cls,
                             uint16_t context);
void trap_hook(const char* message);
// Tests observe the trap policy's messages through this; the system leaves it null.
extern void (*trap_hook_observer)(const char* message);
