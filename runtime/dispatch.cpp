#include "dispatch.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "host_frame.h"
#include "mapper.h"

int32_t dispatch_nesting = 0;
int32_t dispatch_nesting_max = 0;
size_t dispatch_stack_deepest = 0;

// Address space that the kernel keeps free below a main-thread stack that grows into it.
constexpr size_t STACK_GUARD_GAP = size_t(1) << 20;

// A stack from low to top of which `usable` bytes below top may be used: dispatches may begin
// down to the reserve above the end of that.
static DispatchStack stack_with_floor(uintptr_t low, uintptr_t top, size_t usable) {
    usable = std::min(usable, DISPATCH_STACK_BOUND);
    uintptr_t floor = usable > DISPATCH_STACK_RESERVE ? top - usable + DISPATCH_STACK_RESERVE : top;
    return {low, top, floor};
}

DispatchStack dispatch_stack_of_this_thread() {
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    bool known = false;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        known = pthread_attr_getstack(&attr, &base, &size) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!known || size == 0) return {0, 0, 0};
    uintptr_t top = uintptr_t(base) + size;
    size_t usable = size;
    // The main thread's stack grows on demand down to its limit, or, where another mapping
    // lies closer than that (an unlimited limit, or one raised while the program runs), down to
    // that mapping, less the gap that the kernel keeps free above it. The size given ends at
    // the nearer of the two; a mapping there shows which.
    if (getpid() == gettid()) {
        size_t page = size_t(sysconf(_SC_PAGESIZE));
        void* page_below = reinterpret_cast<void*>(uintptr_t(base) - page);
        unsigned char resident;
        if (mincore(page_below, page, &resident) == 0)
            usable = usable > STACK_GUARD_GAP ? usable - STACK_GUARD_GAP : 0;
    }
    return stack_with_floor(uintptr_t(base), top, usable);
}

// A nesting that would leave less than the reserve never ends on its own: end the run while
// the reserve still carries the report and the exit handlers.
[[noreturn]] static void end_runaway_nesting(uint16_t addr, const DispatchStack& stack,
                                             uintptr_t here) {
    // A thread whose stack is too small for the game at all is no runaway of the game's.
    if (size_t(stack.top - stack.floor) < GAME_STACK_ROOM) {
        std::fprintf(stderr,
                     "[Dispatch] STACK: $%04X (bank %d) not called: this thread's native stack of "
                     "%zu bytes leaves the game %zu bytes beside the %zu kept in reserve, fewer "
                     "than the %zu it needs; the run ends.\n",
                     addr, prg_bank, size_t(stack.top - stack.low), size_t(stack.top - stack.floor),
                     DISPATCH_STACK_RESERVE, GAME_STACK_ROOM);
        end_process(1);
    }
    std::fprintf(stderr,
                 "[Dispatch] NESTING: $%04X (bank %d) not called: %d dispatched calls in progress "
                 "hold %zu bytes of native stack, and this thread may use %zu (with %zu more kept in "
                 "reserve). Translations that keep calling each other through the dispatcher "
                 "without returning would run the stack out; the run ends.\n",
                 addr, prg_bank, dispatch_nesting, size_t(stack.top - here),
                 size_t(stack.top - stack.floor), DISPATCH_STACK_RESERVE);
    end_process(1);
}

// The stack the running code is on: the thread's own, measured at its first dispatch, or the
// one given by dispatch_use_stack.
static thread_local DispatchStack thread_stack, other_stack;
static thread_local bool thread_stack_measured, on_other_stack;

void dispatch_use_stack(const void* low, size_t size) {
    on_other_stack = low != nullptr;
    if (!on_other_stack) return;
    other_stack = stack_with_floor(uintptr_t(low), uintptr_t(low) + size, size);
}

int run_on_adequate_stack(int (*body)(void*), void* arg) {
    DispatchStack stack = dispatch_stack_of_this_thread();
    if (stack.top != 0 && stack.top - stack.floor >= GAME_STACK_ROOM) return body(arg);
    struct Call {
        int (*body)(void*);
        void* arg;
        int result;
    } call{body, arg, 1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int error = pthread_attr_setstacksize(&attr, GAME_THREAD_STACK);
    pthread_t thread;
    if (error == 0) {
        error = pthread_create(
            &thread, &attr,
            [](void* self) -> void* {
                auto* run = static_cast<Call*>(self);
                run->result = run->body(run->arg);
                return nullptr;
            },
            &call);
    }
    pthread_attr_destroy(&attr);
    if (error != 0) {
        std::fprintf(stderr,
                     "[Dispatch] The stack limit leaves the game %zu bytes of native stack, fewer "
                     "than the %zu it needs, and no thread with a stack of %zu bytes could be "
                     "started (error %d); the run ends.\n",
                     size_t(stack.top - stack.floor), GAME_STACK_ROOM, GAME_THREAD_STACK, error);
        return 1;
    }
    pthread_join(thread, nullptr);
    return call.result;
}

// Runs a translation as a nested native call, unless the stack that is left is too short.
static int32_t run_nested(Translation translation, uint16_t addr) {
    if (!on_other_stack && !thread_stack_measured) {
        thread_stack = dispatch_stack_of_this_thread();
        thread_stack_measured = true;
    }
    const DispatchStack& stack = on_other_stack ? other_stack : thread_stack;
    uintptr_t here = uintptr_t(__builtin_frame_address(0));
    if (here >= stack.low && here < stack.top) {
        size_t used = stack.top - here;
        if (used > dispatch_stack_deepest) dispatch_stack_deepest = used;
        if (here < stack.floor) end_runaway_nesting(addr, stack, here);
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
